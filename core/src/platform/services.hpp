#pragma once

// What the engine is given from the system it runs on.

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/game_roots.hpp"

namespace tallowmarch::platform {

struct Services {
  std::shared_ptr<CredentialStore> credentials;  // never null
  std::vector<std::filesystem::path> game_roots;
};

// The system's store and this process's game roots.
inline Services system_services() {
  return Services{system_credential_store(), system_game_roots()};
}

}  // namespace tallowmarch::platform
