/*
 * Names the calling thread with pthread_setname_np, cut to 15 bytes.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace tallowmarch::platform {

void name_this_thread(std::string_view name) {
  // A longer name would make the call fail.
  const std::string text(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace tallowmarch::platform
