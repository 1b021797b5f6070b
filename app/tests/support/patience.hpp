#pragma once

#include <chrono>

namespace tallowmarch::app::testing {

// How long a desktop test waits for something that should happen: a window,
// a bus name, a loaded page. A wait that succeeds returns as soon as it does,
// so this is sized for a machine several times slower than ours, under the
// sanitizers; waits for something that must not happen stay short.
inline constexpr std::chrono::seconds kPatience{60};

}  // namespace tallowmarch::app::testing
