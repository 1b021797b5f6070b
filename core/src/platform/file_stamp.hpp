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

}  // namespace tallowmarch::platform
