#pragma once

#include <string>
#include <system_error>

namespace tallowmarch::platform {

// The text of one of the system's error numbers (errno on POSIX, the calling
// thread's last error on Windows) as the operating system words it, with its
// number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The same for an error code; on Windows one of the generic category holds an
// errno value of the C runtime.
std::string os_error_text(const std::error_code& code);

}  // namespace tallowmarch::platform
