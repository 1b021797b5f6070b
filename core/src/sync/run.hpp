#pragma once

#include <memory>

#include <tallowmarch/command.hpp>

#include "sync/engine_core.hpp"
#include "sync/syncer.hpp"

namespace tallowmarch::sync {

// The body of the worker thread: owns the engine, a sender (for the watcher),
// the receiver and the publisher until Quit or a closed channel. `clock` gives
// the times the loop hands to the engine.
void run(Syncer engine, Sender<Command> tx, Receiver<Command> rx,
         std::unique_ptr<StatusPublisher> publisher, WallClock clock = unix_now);

}  // namespace tallowmarch::sync
