#pragma once

#include <string>

namespace tallowmarch::platform {

// The text of an errno value as the operating system words it, with its
// number, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace tallowmarch::platform
