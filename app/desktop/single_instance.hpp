#pragma once

#include <functional>
#include <optional>

namespace tallowmarch::app {

// The single-instance guard beyond the desktop's own, as the program found it
// before the shell starts: the program's lock file, which holds without a
// session bus and across buses.
struct InstanceGuard {
  // Another process holds the program's lock: this launch may only hand its
  // command line over to a running instance on its bus; when there is none
  // to reach, it says so and ends without starting.
  bool held_elsewhere = false;
  // Gives up the lock (for an update's new build); false when none was held.
  std::function<bool()> release;
  // Takes the lock again after a new build did not start; false when another
  // process holds it.
  std::function<bool()> reclaim;
  // The process that holds the lock now, if any.
  std::function<std::optional<int>()> holder;
};

// The running shell's whole guard, as an update's hand-over to a new build
// needs it; every call may come from any thread.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Gives up the guard, so that a program started now becomes the running
  // instance instead of handing over to this one; false when there was none
  // to give up.
  virtual bool release_single_instance() = 0;
  // The process that holds the guard now, if any.
  virtual std::optional<int> single_instance_holder() = 0;
  // Holds the guard again after a new build did not take it; false when it
  // could not be had.
  virtual bool reclaim_single_instance() = 0;
};

}  // namespace tallowmarch::app
