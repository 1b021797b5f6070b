#include "sync/loop.hpp"

namespace tallowmarch::sync {

void run(Syncer engine, Sender<Command> tx, Receiver<Command> rx,
         std::unique_ptr<StatusPublisher> publisher) {
  SteadyLoopClock clock;
  run_loop(engine, std::move(tx), rx, *publisher, clock, platform::make_watcher);
}

}  // namespace tallowmarch::sync
