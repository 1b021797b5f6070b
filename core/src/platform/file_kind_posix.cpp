#include "platform/file_kind.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/fd_posix.hpp"

namespace tallowmarch::platform {

bool is_symlink(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool regular_file_holds(const std::filesystem::path& path, std::string_view bytes) {
  // As read_file does: no device is opened, and a pipe does not block.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool same = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == bytes.size()) {
    // Compare piece by piece; the file may still change under us, so read to
    // its end and require exactly the wanted length.
    size_t at = 0;
    same = posix::read_pieces(fd, [&](std::string_view piece) {
      if (piece.size() > bytes.size() - at || bytes.substr(at, piece.size()) != piece) return false;
      at += piece.size();
      return true;
    });
    same = same && at == bytes.size();
  }
  ::close(fd);
  return same;
}

}  // namespace tallowmarch::platform
