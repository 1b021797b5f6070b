#pragma once

#include <tallowmarch/engine.hpp>

#include <filesystem>
#include <memory>

#include "sync/engine_core.hpp"

namespace tallowmarch::sync {

// Engine::start with the given credential store, game roots and clock in
// place of the system's, for the engine's own tests.
struct EngineStart {
  static Engine with(const std::filesystem::path& data_dir,
                     std::unique_ptr<StatusPublisher> publisher, const EngineServices& services);
};

}  // namespace tallowmarch::sync
