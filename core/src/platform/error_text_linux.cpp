#include "platform/error_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tallowmarch::platform {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace tallowmarch::platform
