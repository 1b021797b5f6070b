/*
 * Runs the sync engine on a thread of its own and passes commands to it over a channel. start
 * builds the Syncer and runs its loop on that thread, and send and sign_in queue commands. stop
 * sends Quit and waits for the loop to end; stop_within does the same but waits only for a bounded
 * time. The Worker holds the sender, the thread, and a future made ready when the loop returns; a
 * moved-from Engine has no Worker.
 */
#include <tallowmarch/engine.hpp>

#include <future>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"
#include "state/state.hpp"
#include "sync/engine_start.hpp"
#include "sync/run.hpp"

namespace tallowmarch {

struct Engine::Worker {
  sync::Sender<Command> tx;
  std::thread thread;
  std::future<void> ended;  // ready once the loop has returned
};

Engine::Engine(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}
Engine::Engine(Engine&&) noexcept = default;

Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    stop();
    // Stopped first: destroying a joinable std::thread calls std::terminate, so the old thread
    // must be joined before its Worker goes.
    worker_ = std::move(other.worker_);
  }
  return *this;
}

Engine::~Engine() {
  stop();
}

std::filesystem::path Engine::state_path(const std::filesystem::path& data_dir) {
  return tallowmarch::state_path(data_dir);
}

Engine Engine::start(const std::filesystem::path& data_dir,
                     std::unique_ptr<StatusPublisher> publisher) {
  return sync::EngineStart::with(data_dir, std::move(publisher), EngineServices::system());
}

Engine sync::EngineStart::with(const std::filesystem::path& data_dir,
                               std::unique_ptr<StatusPublisher> publisher,
                               const EngineServices& services) {
  auto [tx, rx] = sync::channel<Command>();
  std::promise<void> ended;
  // The Worker keeps a copy of the sender; the original moves into the loop.
  auto worker = std::make_unique<Engine::Worker>(Engine::Worker{tx, {}, ended.get_future()});
  // The engine is built on its own thread: reading state.json (tens of MB for
  // a player with many markets) and the credential store keeps no caller
  // waiting. Commands sent meanwhile wait in the channel.
  worker->thread =
      std::thread([data_dir, services, tx = std::move(tx), rx = std::move(rx),
                   publisher = std::move(publisher), ended = std::move(ended)]() mutable {
        platform::name_this_thread("sync");
        Syncer engine = Syncer::create(data_dir, services);
        sync::run(std::move(engine), std::move(tx), std::move(rx), std::move(publisher),
                  std::move(services.clock));
        // Made ready only after run returns, which is what stop_within waits on.
        ended.set_value();
      });
  return Engine(std::move(worker));
}

bool Engine::send(Command command) const {
  // False on a moved-from Engine.
  return worker_ && worker_->tx.send(std::move(command));
}

sync::Sender<Command> Engine::sender() const {
  return worker_->tx;
}

void Engine::sign_in(std::function<void(std::optional<Result<SigningIn>>)> on_reply) const {
  send(Command{Command::SignIn{sync::reply_to<Result<SigningIn>>(std::move(on_reply))}});
}

void Engine::stop() {
  // After a join or detach the thread is no longer joinable, so a second stop does nothing.
  if (!worker_ || !worker_->thread.joinable()) return;
  worker_->tx.send(Command{Command::Quit{}});
  worker_->thread.join();
}

bool Engine::stop_within(std::chrono::milliseconds bound) {
  if (!worker_ || !worker_->thread.joinable()) return true;
  worker_->tx.send(Command{Command::Quit{}});
  if (worker_->ended.wait_for(bound) != std::future_status::ready) {
    // The pass owns everything it touches; it ends with the process.
    worker_->thread.detach();
    return false;
  }
  worker_->thread.join();
  return true;
}

}  // namespace tallowmarch
