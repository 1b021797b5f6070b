#pragma once

// Pieces the POSIX implementation files share; no module includes this.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tallowmarch::platform::posix {

// Reads `fd` to its end, handing each piece to `take`, which returns false to
// stop early. True when the end was reached; false when `take` stopped or a
// read failed (errno then tells why).
template <typename Take>
bool read_pieces(int fd, Take take) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!take(std::string_view(buf, static_cast<size_t>(n)))) return false;
  }
}

}  // namespace tallowmarch::platform::posix
