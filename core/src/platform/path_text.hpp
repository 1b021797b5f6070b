#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowmarch::platform {

// The path, typically one file name, in UTF-8 as far as the platform can
// tell: on POSIX its bytes as they are, which need not be valid UTF-8.
std::string path_utf8(const std::filesystem::path& path);

// The path that UTF-8 text names: on POSIX the text's bytes, on Windows its
// UTF-16 (the standard library would read the bytes in the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tallowmarch::platform
