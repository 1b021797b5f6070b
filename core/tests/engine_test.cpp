// The engine as a program drives it: started on a data folder with a
// publisher, reached only through commands, stopped with nothing left running.

#include <gtest/gtest.h>

#include <tallowmarch/engine.hpp>

#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine_fixtures.hpp"
#include "fakenet/fakenet.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "secrets/secrets.hpp"
#include "state/state.hpp"
#include "sync/engine_core.hpp"
#include "sync/engine_start.hpp"

namespace tw = tallowmarch;
using namespace std::chrono_literals;

namespace {

constexpr auto kLong = 30s;  // limits for a loaded machine; the usual wait is milliseconds

class EngineInterface : public ::testing::Test {
 protected:
  tw::test::GameFixture game;
  tw::fakenet::FakeNetwork net;
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  std::pair<tw::sync::Sender<tw::Status>, tw::sync::Receiver<tw::Status>> published =
      tw::sync::channel<tw::Status>();

  void SetUp() override {
    tw::test::write_file(
        tw::state_path(game.data_dir()),
        fmt::format(R"({{"settings":{{"site_url":"{}","ingest_url":"{}","prices_url":"{}"}}}})",
                    net.base_url(), net.base_url(), net.prices_url()));
    net.set_price_file("markets.json", R"({"format":1,"markets":[]})");
  }

  tw::Engine start() {
    return tw::sync::EngineStart::with(game.data_dir(),
                                       std::make_unique<tw::test::StatusRecorder>(published.first),
                                       tw::test::services_for(game, store));
  }

  // The next published status that satisfies `wanted`.
  template <typename F>
  std::optional<tw::Status> next_status(F wanted) {
    const auto until = std::chrono::steady_clock::now() + kLong;
    while (auto s = published.second.recv_until(until)) {
      if (wanted(*s)) return std::move(*s);
    }
    return std::nullopt;
  }
};

}  // namespace

TEST_F(EngineInterface, RunsAPassAtOnceAndOneAfterEachCommandUntilStopped) {
  auto engine = start();
  auto first = next_status([](const tw::Status&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->auto_update);

  EXPECT_TRUE(engine.send(tw::Command{tw::Command::SetAutoUpdate{false}}));
  auto after = next_status([](const tw::Status& s) { return !s.auto_update; });
  ASSERT_TRUE(after);
  const auto saved = tw::state::from_json(tw::test::read_file(tw::state_path(game.data_dir())));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->settings.auto_update);

  engine.stop();
  engine.stop();
  EXPECT_FALSE(engine.send(tw::Command{tw::Command::SyncNow{}}));
  // A sign-in asked of an engine that has ended gets its answer at once,
  // on the calling thread: no reply.
  std::optional<std::optional<tw::Result<tw::SigningIn>>> answer;
  std::thread::id answered_on;
  engine.sign_in([&](std::optional<tw::Result<tw::SigningIn>> r) {
    answer = std::move(r);
    answered_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(EngineInterface, SignInAnswersWithoutBlockingTheCallerAndEndsWithTheEngine) {
  net.set_device({.interval = 1});
  auto engine = start();
  ASSERT_TRUE(next_status([](const tw::Status&) { return true; }));

  auto [reply_tx, reply_rx] = tw::sync::channel<std::optional<tw::Result<tw::SigningIn>>>();
  engine.sign_in(
      [tx = reply_tx](std::optional<tw::Result<tw::SigningIn>> r) { tx.send(std::move(r)); });
  auto reply = reply_rx.recv_until(std::chrono::steady_clock::now() + kLong);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply);
  ASSERT_TRUE(**reply) << (*reply)->error().display();
  EXPECT_EQ((**reply)->code, "ABCD-0001");
  auto pending = next_status([](const tw::Status& s) { return s.signing_in.has_value(); });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->signing_in->code, "ABCD-0001");

  // The poll is still running when the engine stops; it stops with it.
  ASSERT_TRUE(net.wait_for_requests("/api/auth/device/token", 1, kLong));
  engine.stop();
  const auto polls = net.requests_to("/api/auth/device/token").size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(net.requests_to("/api/auth/device/token").size(), polls);
}

TEST_F(EngineInterface, ApprovedSignInIsPublishedAndKeptInTheCredentialStore) {
  net.set_device({.interval = 0});
  auto engine = start();
  ASSERT_TRUE(next_status([](const tw::Status&) { return true; }));
  net.approve();
  engine.sign_in([](std::optional<tw::Result<tw::SigningIn>>) {});
  auto signed_in = next_status([](const tw::Status& s) { return s.signed_in; });
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->account, "Aldric");
  EXPECT_FALSE(signed_in->signing_in);
  engine.stop();
  EXPECT_EQ(store->entries.at(tw::secrets::user_name(game.data_dir())).first, "site-session-token");
}

TEST_F(EngineInterface, ApprovedSignInIsPublishedBeforeThePassThatFollowsIt) {
  const auto install = game.make_install();
  const int64_t now = tw::sync::unix_now();
  tw::test::ScanSpec scan;
  scan.id = "s1";
  scan.time = now - 60;
  scan.auctions = 1;
  scan.data = tw::test::scan_csv({{"19019", 1, 50000, 40000, 2}});
  game.write_saved_variables(install, "ACC1", tw::test::export_lua(now - 30, "2.4.1", {scan}));
  net.set_device({.interval = 0});
  net.set_delay(tw::fakenet::Endpoint::Scans, 3s);
  auto engine = start();
  auto queued = next_status([](const tw::Status& s) { return !s.uploads.empty(); });
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->uploads[0].status, tw::UploadStatus::Pending);

  net.approve();
  engine.sign_in([](std::optional<tw::Result<tw::SigningIn>>) {});
  // Shown while the pass that follows the sign-in still waits for its upload.
  auto signed_in = next_status([](const tw::Status& s) { return s.signed_in; });
  ASSERT_TRUE(signed_in);
  EXPECT_FALSE(signed_in->signing_in);
  EXPECT_EQ(signed_in->account, "Aldric");
  ASSERT_EQ(signed_in->uploads[0].status, tw::UploadStatus::Pending);
  auto passed = next_status([](const tw::Status&) { return true; });
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->uploads[0].status, tw::UploadStatus::Uploaded);
  engine.stop();
}

namespace {

// A store whose reads wait until the test opens the gate.
class GatedStore final : public tw::platform::CredentialStore {
 public:
  explicit GatedStore(std::shared_ptr<tw::test::MemoryStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<std::string>, std::string> read(const std::string& user) override {
    reading_.set_value();
    gate_.wait();
    return inner_->read(user);
  }
  std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                         std::string_view secret) override {
    return inner_->write(user, label, secret);
  }
  std::expected<void, std::string> erase(const std::string& user) override {
    return inner_->erase(user);
  }

  std::promise<void> reading_;
  std::shared_future<void> gate_;

 private:
  std::shared_ptr<tw::test::MemoryStore> inner_;
};

}  // namespace

// The caller (the window's event loop) never waits for state.json or the
// credential store: the engine reads both on its own thread, and a command
// sent before it has is still served, after the first pass.
TEST_F(EngineInterface, StartsWithoutWaitingForTheStateAndTheCredentialStore) {
  auto gated = std::make_shared<GatedStore>(store);
  std::promise<void> open;
  gated->gate_ = open.get_future().share();
  auto reading = gated->reading_.get_future();
  auto services = tw::test::services_for(game, gated);

  auto started = std::async(std::launch::async, [&] {
    return tw::sync::EngineStart::with(
        game.data_dir(), std::make_unique<tw::test::StatusRecorder>(published.first), services);
  });
  const bool returned = started.wait_for(kLong) == std::future_status::ready;
  open.set_value();
  ASSERT_TRUE(returned) << "the start waited for the credential store";
  auto engine = started.get();
  ASSERT_EQ(reading.wait_for(kLong), std::future_status::ready);

  EXPECT_TRUE(engine.send(tw::Command{tw::Command::SetAutoUpdate{false}}));
  auto first = next_status([](const tw::Status&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->auto_update);  // the first pass's, before the command
  EXPECT_TRUE(next_status([](const tw::Status& s) { return !s.auto_update; }));
  engine.stop();
}

// Quit while a pass is in flight: the publisher is the end of a pass, after
// its save, and holds it there. The end waits for the pass only as long as
// its bound, state.json is whole meanwhile, and the worker left behind still
// ends once the pass does.
TEST_F(EngineInterface, StopWithinWaitsForAPassInFlightOnlyUntilItsBound) {
  {
    auto engine = start();
    ASSERT_TRUE(next_status([](const tw::Status&) { return true; }));
    EXPECT_TRUE(engine.stop_within(kLong));
    EXPECT_FALSE(engine.send(tw::Command{tw::Command::SyncNow{}}));
  }

  // Shared with the worker left behind, which may still be using it when
  // the test ends.
  struct Gates {
    std::promise<void> entered, release, ended;
  };
  auto gates = std::make_shared<Gates>();
  class HeldPublisher final : public tw::StatusPublisher {
   public:
    explicit HeldPublisher(std::shared_ptr<Gates> gates) : gates_(std::move(gates)) {}
    ~HeldPublisher() override { gates_->ended.set_value(); }
    void publish(tw::Status) override {
      if (std::exchange(first_, false)) {
        gates_->entered.set_value();
        gates_->release.get_future().wait();
      }
    }

   private:
    std::shared_ptr<Gates> gates_;
    bool first_ = true;
  };
  auto entered = gates->entered.get_future();
  auto ended = gates->ended.get_future();
  auto engine = tw::sync::EngineStart::with(game.data_dir(), std::make_unique<HeldPublisher>(gates),
                                            tw::test::services_for(game, store));
  ASSERT_EQ(entered.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(engine.stop_within(300ms)) << "the pass is still held";
  EXPECT_TRUE(tw::state::from_json(tw::test::read_file(tw::state_path(game.data_dir()))));
  gates->release.set_value();
  EXPECT_EQ(ended.wait_for(kLong), std::future_status::ready);
}
