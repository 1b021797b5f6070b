#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallowmarch::platform {

// A random version-4 UUID in lower case, e.g.
// "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string random_uuid();

// 64 bits from the system's random source; nothing when it cannot give them.
std::optional<uint64_t> random_seed();

}  // namespace tallowmarch::platform
