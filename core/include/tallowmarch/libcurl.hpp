#pragma once

// libcurl wants its global setup done once per process, before the first
// transfer of any thread. The engine's HTTP client and every other user of
// libcurl in a program call this before their first handle; the first call
// does the setup, later ones return at once.

namespace tallowmarch {

void set_up_libcurl();

}  // namespace tallowmarch
