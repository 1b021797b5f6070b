#pragma once

// Fixtures for engine tests: building an engine, a capture of log lines, and
// a publisher that forwards every status to a channel.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <tallowmarch/channel.hpp>

#include "game_fixture.hpp"
#include "platform/credential_store.hpp"
#include "state/state.hpp"
#include "sync/engine_core.hpp"
#include "sync/syncer.hpp"

namespace tallowmarch::test {

// What an engine of a test is given: `store`, the roots of `game`, `clock`.
EngineServices services_for(const GameFixture& game,
                            std::shared_ptr<platform::CredentialStore> store,
                            sync::WallClock clock = sync::unix_now);

// The engine of `game`'s data folder (or of `data_dir`), given `store`, the
// game's roots and `clock`: the one way tests create an engine.
Syncer make_syncer(const GameFixture& game, std::shared_ptr<platform::CredentialStore> store,
                   sync::WallClock clock = sync::unix_now);
Syncer make_syncer(const GameFixture& game, std::shared_ptr<platform::CredentialStore> store,
                   const std::filesystem::path& data_dir);

// state.json of `data_dir` as the engine last wrote it; a file that does not
// read fails the test and gives the defaults.
State saved_state(const std::filesystem::path& data_dir);

// Collects the lines that the given targets log while the object lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets);
  ~LogCapture();
  // "<level> <target>: <text>", e.g. "warning tallowmarch_core::state: ...".
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::string> targets_;
};

// Hands every published status to `out`, for a test on another thread.
class StatusRecorder final : public StatusPublisher {
 public:
  explicit StatusRecorder(sync::Sender<Status> out) : out_(std::move(out)) {}
  void publish(Status s) override { out_.send(std::move(s)); }

 private:
  sync::Sender<Status> out_;
};

}  // namespace tallowmarch::test
