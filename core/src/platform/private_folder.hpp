#pragma once

#include <filesystem>
#include <system_error>

namespace tallowmarch::platform {

// Creates `folder` with every missing parent. On POSIX each folder made here
// is the owner's alone (mode 0700, whatever the umask, as the XDG base
// directory rules ask of the folders under the data home); folders that
// exist are left as they are. Empty on success.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Takes the right to write from the group and from others on an existing
// folder (POSIX), so that nobody but its owner can replace the files in it.
// Nothing happens to a folder that is already so. On Windows the folders of
// the user's profile are the user's alone already: nothing to do.
std::error_code restrict_folder(const std::filesystem::path& folder);

}  // namespace tallowmarch::platform
