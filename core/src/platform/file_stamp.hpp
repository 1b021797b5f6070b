#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tallowmarch::platform {

// A file's last-write time and length.
struct FileStamp {
  // The platform's own file time: nanoseconds since the Unix epoch on POSIX,
  // 100-nanosecond intervals since 1601 on Windows.
  uint64_t modified = 0;
  uint64_t size = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path`, links followed; nothing when it cannot be
// examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// What tells one version of a file from another, for a skip that trusts it
// in place of the file's bytes. Beyond the stamp, which another program can
// match (a same-size write within the clock's tick, `touch -r`, `cp -p`):
// the file's identity (device and inode; volume and file index on Windows)
// and its change time, which no program can set back.
struct FileVersion {
  FileStamp stamp;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t changed = 0;  // the change time, in the units of FileStamp::modified
  // Older than the clock's tick when taken: a later change in the same tick
  // could leave all of the above as they are, so an unsettled version stands
  // for nothing but itself.
  bool settled = false;

  // The same file, unchanged; `settled` is left out.
  bool same(const FileVersion& o) const {
    return stamp == o.stamp && device == o.device && inode == o.inode && changed == o.changed;
  }
};

// The version of the file at `path`, links followed; nothing when it cannot
// be examined.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

}  // namespace tallowmarch::platform
