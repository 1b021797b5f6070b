#include "platform/error_text.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tallowmarch::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

std::string os_error_text(const std::error_code& code) {
  // Every error code here holds an errno value, of whichever category.
  return os_error_text(code.value());
}

}  // namespace tallowmarch::platform
