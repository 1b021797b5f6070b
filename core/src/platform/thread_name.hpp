#pragma once

#include <string_view>

namespace tallowmarch::platform {

// Names the calling thread as the system's tools show it (at most 15 bytes
// are kept). A failure is ignored: the name only helps a person looking on.
void name_this_thread(std::string_view name);

}  // namespace tallowmarch::platform
