#pragma once

#include <filesystem>
#include <system_error>

namespace tallowmarch::platform {

// Renames `from` (whatever it is: a file, a link, a pipe) to `to`, which must
// not exist yet: nothing is ever replaced, so this fails with the
// already-exists error when `to` is taken. Needs no space on the disk.
// Empty on success.
std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tallowmarch::platform
