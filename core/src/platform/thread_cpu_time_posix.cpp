#include "platform/thread_cpu_time.hpp"

#include <time.h>

namespace tallowmarch::platform {

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  // Fails only for an unsupported clock, which Linux always provides.
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tallowmarch::platform
