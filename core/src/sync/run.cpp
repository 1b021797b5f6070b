/*
 * Runs the worker loop over the given engine, with a steady clock built on the wall clock and the
 * platform's file watcher.
 */
#include "sync/run.hpp"

#include "sync/loop.hpp"

namespace tallowmarch::sync {

void run(Syncer engine, Sender<Command> tx, Receiver<Command> rx,
         std::unique_ptr<StatusPublisher> publisher, WallClock clock) {
  SteadyLoopClock loop_clock(std::move(clock));
  run_loop(engine, std::move(tx), rx, *publisher, loop_clock, platform::make_watcher);
}

}  // namespace tallowmarch::sync
