#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.hpp"

namespace tallowmarch::platform {

namespace {

// Reads into `bytes` from `used` on, up to its size; the count read, or -1.
ssize_t read_into(int fd, std::string& bytes, size_t used) {
  size_t at = used;
  while (at < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(at - used);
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
    bytes.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = read_into(fd, bytes, 0);
    if (n < 0) {
      read = false;
    } else {
      bytes.resize(static_cast<size_t>(n));
    }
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
