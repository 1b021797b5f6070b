#pragma once

#include <filesystem>
#include <string_view>

namespace tallowmarch::platform {

// Whether `path` itself, not what it may point to, is a symbolic link; false
// when it cannot be examined.
bool is_symlink(const std::filesystem::path& path);

// Whether `path` is a regular file (links followed) that holds exactly
// `bytes`; false when it cannot be read.
bool regular_file_holds(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tallowmarch::platform
