#pragma once

#include <chrono>

namespace tallowmarch::platform {

// CPU time the calling thread has used so far. Time spent waiting or
// descheduled does not count, so a bound on it holds the same on a busy
// machine.
std::chrono::nanoseconds thread_cpu_time();

}  // namespace tallowmarch::platform
