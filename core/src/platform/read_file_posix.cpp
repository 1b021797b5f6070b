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

std::unexpected<std::error_code> os_failure() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t limit) {
  // Looked at before opening, so that no device is ever opened (opening one
  // can have effects of its own); checked again on the open file, which may
  // have been swapped in between.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(ReadRefusal::NotRegular));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_failure();
  const auto refuse = [fd](ReadRefusal why) {
    ::close(fd);
    return std::unexpected(make_error_code(why));
  };
  if (::fstat(fd, &st) != 0) {
    auto error = os_failure();
    ::close(fd);
    return error;
  }
  if (!S_ISREG(st.st_mode)) return refuse(ReadRefusal::NotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return refuse(ReadRefusal::TooLarge);

  // One read into a buffer of the file's length, then pieces for whatever
  // the file grew by meanwhile; a buffer grown by doubling costs several
  // times the read.
  std::string bytes;
  bool read = true;
  if (st.st_size > 0) {
    bytes.reserve(static_cast<size_t>(st.st_size) + kReadRoom);
    // Not filled first: the read overwrites what it keeps.
    bytes.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* out, size_t size) {
      const ssize_t n = read_up_to(fd, out, size);
      read = n >= 0;
      return read ? static_cast<size_t>(n) : size_t{0};
    });
  }
  bool over = false;
  if (read) {
    read = posix::read_pieces(fd, [&](std::string_view piece) {
      over = piece.size() > limit - bytes.size();
      if (!over) bytes.append(piece);
      return !over;
    });
  }
  if (over) return refuse(ReadRefusal::TooLarge);
  if (!read) {
    auto error = os_failure();
    ::close(fd);
    return error;
  }
  ::close(fd);
  return bytes;
}

bool is_missing(std::error_code error) {
  return error.category() == std::generic_category() &&
         (error.value() == ENOENT || error.value() == ENOTDIR);
}

}  // namespace tallowmarch::platform
