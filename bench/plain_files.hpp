#pragma once

// The physical references of the benchmarks: what the disk costs without the
// program's work.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace tallowmarch::bench {

// `bytes` written to `path` and flushed to the disk: no serialisation, no
// temporary file and no rename.
inline void write_and_fsync(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace tallowmarch::bench
