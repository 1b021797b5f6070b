#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.hpp"

namespace tallowmarch::platform {

namespace {

// Reads up to `size` bytes into `out`; the count read, or -1.
ssize_t read_up_to(int fd, char* out, size_t size) {
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::read(fd, out + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(at);
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const auto failure = [] {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure();
  // One read into a buffer of the file's length, then pieces for whatever
  // the file grew by meanwhile (or all of it where the length says nothing,
  // as for a pipe); a buffer grown by doubling costs several times the read.
  struct stat st;
  std::string bytes;
  bool read = true;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<size_t>(st.st_size) + kReadRoom);
    // Not filled first: the read overwrites what it keeps.
    bytes.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* out, size_t size) {
      const ssize_t n = read_up_to(fd, out, size);
      read = n >= 0;
      return read ? static_cast<size_t>(n) : size_t{0};
    });
  }
  if (read) {
    read = posix::read_pieces(fd, [&](std::string_view piece) {
      bytes.append(piece);
      return true;
    });
  }
  if (!read) {
    auto error = failure();
    ::close(fd);
    return error;
  }
  ::close(fd);
  return bytes;
}

}  // namespace tallowmarch::platform
