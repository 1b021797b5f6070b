#pragma once

// The sync engine as a program starts it: one worker thread that owns the
// engine, reached only through commands, publishing a Status after every pass.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <tallowmarch/command.hpp>

namespace tallowmarch {

namespace sync {
struct EngineStart;
}

class Engine {
 public:
  // Where the engine keeps state.json in a data folder.
  static std::filesystem::path state_path(const std::filesystem::path& data_dir);

  // Starts the worker thread "sync", which loads state.json and reads the
  // credential store, then runs the first pass at once. Returns without
  // waiting for either: commands sent meanwhile wait for the engine.
  static Engine start(const std::filesystem::path& data_dir,
                      std::unique_ptr<StatusPublisher> publisher);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();  // stop()

  // Hands a command to the worker; false (the command dropped) once the
  // worker has ended.
  bool send(Command command) const;
  // A sending end of the command channel, for callers that keep their own.
  sync::Sender<Command> sender() const;

  // Starts a device sign-in without waiting for it: `on_reply` runs exactly
  // once, on the worker thread, with the code to show or the error; or with
  // nothing when the worker has ended without answering (at once, on the
  // calling thread, when it had ended before).
  void sign_in(std::function<void(std::optional<Result<SigningIn>>)> on_reply) const;

  // Asks the worker to quit and waits until it has: a pass that is running
  // ends first, a pending sign-in stops. Nothing of the engine runs
  // afterwards. Calling it again does nothing.
  void stop();
  // As stop, but waits at most `bound`: true when the worker has ended. A
  // worker still in a pass then is left to finish it on its own; the caller
  // ends the process next, and state.json keeps its last completed save.
  bool stop_within(std::chrono::milliseconds bound);

 private:
  // Starts it on services of the caller's choosing, from inside the engine.
  friend struct sync::EngineStart;
  struct Worker;
  explicit Engine(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace tallowmarch
