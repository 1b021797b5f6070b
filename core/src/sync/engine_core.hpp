#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "api/api.hpp"
#include "state/state.hpp"
#include "sync/activity.hpp"

namespace tallowmarch {

namespace sync {
// The wall clock of the engine: whole seconds since the Unix epoch.
using WallClock = std::function<int64_t()>;

// Seconds since the Unix epoch, truncated; 0 before 1970.
int64_t unix_now();
}  // namespace sync

// What the engine is given of the system it runs on. Tests give their own.
struct EngineServices {
  sync::WallClock clock = sync::unix_now;

  static EngineServices system() { return {}; }
};

namespace sync {

// What every part of the engine works on: the persisted state with its data
// folder, the network client, the activity list and the wall clock. Owned by
// the engine and reached only from its worker.
struct EngineCore {
  std::filesystem::path data_dir;
  State state;
  Api api;
  Activity activity;
  WallClock clock;

  // Writes state.json; a failure becomes the warning "Couldn't save settings: {}".
  void save(int64_t now);
};

// now - then, saturated, so that times from a hand-edited file cannot overflow.
int64_t seconds_between(int64_t now, int64_t then);

}  // namespace sync
}  // namespace tallowmarch
