/*
 * Reports the calling thread's CPU time on Windows as the sum of its kernel and user times from
 * GetThreadTimes.
 */
#include "platform/thread_cpu_time.hpp"

#include "platform/win32.hpp"

namespace tallowmarch::platform {

std::chrono::nanoseconds thread_cpu_time() {
  FILETIME created, exited, kernel, user;
  // A failure yields zero time.
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // 100-nanosecond units.
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
}

}  // namespace tallowmarch::platform
