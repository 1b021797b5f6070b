#pragma once

// Which file a path names and when it was last written, to tell a file left
// alone from one rewritten or replaced.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tallowmarch::test {

struct FileIdentity {
  uint64_t file_id = 0;   // the inode; on Windows the volume's file index
  uint64_t modified = 0;  // the last-write time in the system's own units
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file itself (a link is not followed); nothing when it
// cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Sets the file's last-write time to `modified`, in the units of
// FileIdentity::modified (the standard library keeps whole seconds only on
// Windows). False when that fails.
bool set_write_time(const std::filesystem::path& path, uint64_t modified);

// Sets the file's last-write time far back, so that a rewrite shows even on
// coarse time stamps. False when that fails.
bool age_file(const std::filesystem::path& path);

}  // namespace tallowmarch::test
