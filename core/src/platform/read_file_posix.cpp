#include "platform/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.hpp"

namespace tallowmarch::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const auto failure = [] {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure();
  std::string bytes;
  const bool read = posix::read_pieces(fd, [&](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  if (!read) {
    auto error = failure();
    ::close(fd);
    return error;
  }
  ::close(fd);
  return bytes;
}

}  // namespace tallowmarch::platform
