/*
 * Reads a whole file through POSIX calls, 64 KiB at a time, returning its bytes or the errno of
 * the open or read that failed.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tallowmarch::util {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const auto failure = [] {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure();
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, which could change it.
      auto error = failure();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace tallowmarch::util
