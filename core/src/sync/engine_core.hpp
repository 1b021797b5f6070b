#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "platform/credential_store.hpp"
#include "platform/game_roots.hpp"
#include "secrets/session_keeper.hpp"
#include "state/state.hpp"
#include "sync/activity.hpp"

namespace tallowmarch {

namespace sync {
// The wall clock of the engine: whole seconds since the Unix epoch.
using WallClock = std::function<int64_t()>;

// Seconds since the Unix epoch, truncated; 0 before 1970.
int64_t unix_now();
}  // namespace sync

// What the engine is given of the system it runs on: where the site session
// is kept, where games are looked for, and the time. Tests give their own.
struct EngineServices {
  std::shared_ptr<platform::CredentialStore> credentials;  // never null
  std::vector<std::filesystem::path> game_roots;
  sync::WallClock clock = sync::unix_now;

  // The system's credential store, this process's game roots, the system clock.
  static EngineServices system() {
    return {platform::system_credential_store(), platform::system_game_roots(), sync::unix_now};
  }
};

namespace sync {

// What every part of the engine works on: the persisted state with its data
// folder, the network client, the activity list and the wall clock. Owned by
// the engine and reached only from its worker.
struct EngineCore {
  std::filesystem::path data_dir;
  State state;
  secrets::SessionKeeper keeper;  // where the site session is kept
  Api api;
  Activity activity;
  WallClock clock;

  // Why state.json, which exists, could not be used, while it is still in
  // place: nothing is written over it and passes share nothing.
  std::optional<std::string> held;
  // The player changed a setting while state.json was held.
  bool acted_while_held = false;
  // Warnings that come from outside a pass (start-up, commands), told by the
  // next pass after it has cleared the error, so that the Status shows them.
  std::vector<std::string> next_warnings;

  // Writes state.json (and the session where it is kept); a failure becomes
  // the warning "Couldn't save settings: {}". While state.json is held only
  // the credential store is written.
  void save(int64_t now);
};

// now - then, saturated, so that times from a hand-edited file cannot overflow.
int64_t seconds_between(int64_t now, int64_t then);

}  // namespace sync
}  // namespace tallowmarch
