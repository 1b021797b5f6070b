/*
 * Builds engines for tests from a GameFixture and captures log output. services_for bundles a
 * credential store, the fixture's game roots and a clock. Both make_syncer overloads hand that
 * bundle to Syncer::create: one uses the fixture's data folder, the other a given folder with the
 * default clock. LogCapture adds one shared Sink to each named logger when it is constructed and
 * removes it when destroyed, so lines are collected only while the capture lives.
 */
#include "engine_fixtures.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "tempdir.hpp"

namespace tallowmarch::test {

EngineServices services_for(const GameFixture& game,
                            std::shared_ptr<platform::CredentialStore> store,
                            sync::WallClock clock) {
  return EngineServices{std::move(store), game.game_roots(), std::move(clock)};
}

Syncer make_syncer(const GameFixture& game, std::shared_ptr<platform::CredentialStore> store,
                   sync::WallClock clock) {
  return Syncer::create(game.data_dir(), services_for(game, std::move(store), std::move(clock)));
}

Syncer make_syncer(const GameFixture& game, std::shared_ptr<platform::CredentialStore> store,
                   const std::filesystem::path& data_dir) {
  return Syncer::create(data_dir, services_for(game, std::move(store)));
}

State saved_state(const std::filesystem::path& data_dir) {
  // A missing or unparsable state.json shows up here as an error. EXPECT rather than ASSERT
  // records the failure but still hands the caller a value.
  auto parsed = state::from_json(read_file(state_path(data_dir)));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? std::move(*parsed) : State{};
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    // base_sink holds mutex_ while it calls sink_it_, so locking it here keeps a snapshot from
    // racing a line appended on a logging thread.
    std::lock_guard lock(mutex_);
    return lines;
  }

 private:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    lines.push_back(std::string(level.data(), level.size()) + " " +
                    std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

LogCapture::LogCapture(std::vector<std::string> targets)
    : sink_(std::make_shared<Sink>()), targets_(std::move(targets)) {
  for (const auto& t : targets_) log::get(t)->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  for (const auto& t : targets_) {
    auto& sinks = log::get(t)->sinks();
    // std::erase drops every copy of this capture's pointer, including a doubled one from a target
    // listed twice, and leaves the logger's other sinks in place.
    std::erase(sinks, sink_);
  }
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

bool LogCapture::contains(std::string_view fragment) const {
  const auto all = lines();
  return std::ranges::any_of(all, [&](const std::string& l) { return l.find(fragment) != l.npos; });
}

}  // namespace tallowmarch::test
