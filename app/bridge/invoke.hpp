#pragma once

#include <chrono>
#include <memory>

#include "bridge/page_call.hpp"
#include "bridge/services.hpp"
#include "bridge/shared.hpp"
#include "bridge/sign_in.hpp"

namespace tallowmarch::app {

// What the page commands reach, supplied by the shell. Shared pointers,
// because the tasks of sign_in and check_update may outlive the call.
struct BridgeServices {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<AutostartRegistrar> autostart;
  std::shared_ptr<UpdateService> updates;
  std::shared_ptr<UrlOpener> opener;
  // The shell's event loop, where sign_in waits; it outlives every task it
  // runs.
  EventLoop* loop = nullptr;
  std::chrono::nanoseconds sign_in_wait = kSignInWait;
};

// Dispatches one of the fourteen page commands (names matched exactly) and
// answers it, inline or later from the task it starts; true then. For any
// other name nothing is answered and the result is false: the bridge rejects
// the call as not found. A missing or mistyped argument is rejected before
// anything is sent or changed.
bool invoke_handler(const BridgeServices& services, PageCall call);

}  // namespace tallowmarch::app
