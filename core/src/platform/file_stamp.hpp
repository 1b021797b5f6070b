#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tallowmarch::platform {

// A file's last-write time and length.
struct FileStamp {
  uint64_t modified = 0;  // nanoseconds since the Unix epoch
  uint64_t size = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path`, links followed; nothing when it cannot be
// examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace tallowmarch::platform
