// The worker loop's timing rules, run against a virtual clock: the wait
// returns the next scripted command if it comes before the wake-up time, and
// otherwise jumps the clock to the wake-up time.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "engine_fixtures.hpp"
#include "sync/loop.hpp"

namespace tw = tallowmarch;
using tw::Command;
using namespace std::chrono_literals;

namespace {

// Time here moves only inside wait, so every pass and poll lands on a whole scripted second and a
// test can state exact times. The loop ends once the script runs out: an empty script makes wait
// report a closed channel.
class VirtualClock final : public tw::sync::LoopClock {
 public:
  // Commands to deliver, at whole seconds after the start.
  std::multimap<int, Command> script;

  time_point now() override { return now_; }
  // Unix time follows the virtual clock, so 60 s in gives 1'700'000'060; run_pass checks the loop
  // hands it exactly this value.
  int64_t unix_now() override { return kUnixStart + seconds(); }
  std::expected<Command, tw::sync::RecvError> wait(tw::sync::Receiver<Command>&,
                                                   time_point wake) override {
    // A command is due if its second is at or before the wake-up time. For example, with quit at
    // 130 and a wake-up at 60, nothing is due, so the clock jumps to 60 and the wait times out.
    if (!script.empty() && start_ + std::chrono::seconds(script.begin()->first) <= wake) {
      auto it = script.begin();
      // std::max keeps the clock from going back when a command's second is earlier than a wake-up
      // already reached.
      now_ = std::max(now_, start_ + std::chrono::seconds(it->first));
      Command c = std::move(it->second);
      script.erase(it);
      return c;
    }
    // Checked only after no command was due, so a script still holding a later command times out
    // instead of closing.
    if (script.empty()) return std::unexpected(tw::sync::RecvError::Closed);
    now_ = std::max(now_, wake);
    return std::unexpected(tw::sync::RecvError::Timeout);
  }
  int seconds() const {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count());
  }

  static constexpr int64_t kUnixStart = 1'700'000'000;

 private:
  // seconds() counts from this point, so test times start at 0.
  time_point start_{std::chrono::hours(1000)};
  time_point now_ = start_;
};

// A pass's second and whether it was forced; PrintTo lets gtest show a mismatch as {60} or {81,F}.
struct Pass {
  int at;
  bool force;
  friend bool operator==(const Pass&, const Pass&) = default;
};

void PrintTo(const Pass& p, std::ostream* os) {
  *os << "{" << p.at << (p.force ? ",F}" : "}");
}

// Stands in for the engine given to run_loop, recording each pass, poll and setting call against
// the virtual clock.
class FakeEngine {
 public:
  explicit FakeEngine(VirtualClock& clock) : clock_(clock) {}

  std::vector<Pass> passes;
  std::vector<int> polls;
  bool pending = false;
  // Both poll numbers are 1-based, and -1 never matches, so by default a pending sign-in neither
  // succeeds nor ends.
  int succeed_at_poll = -1;  // the poll (1-based) that reports success
  int fail_at_poll = -1;     // the poll that ends the sign-in without success
  std::vector<std::filesystem::path> dirs;
  std::vector<std::string> calls;

  // Each Status names what made it and when, in `account`.
  tw::Status run_pass(int64_t now, bool force) {
    EXPECT_EQ(now, VirtualClock::kUnixStart + clock_.seconds());
    passes.push_back({clock_.seconds(), force});
    return made_by("pass");
  }
  tw::Status status() const { return made_by("status"); }
  // The folder list after each pass; the last one stays.
  std::vector<std::vector<std::filesystem::path>> dirs_after_pass;
  std::vector<std::filesystem::path> watch_dirs() const {
    if (dirs_after_pass.empty()) return dirs;
    // After the first pass this gives the first list, after the second pass the second, and once
    // the passes outnumber the lists it keeps giving the last one.
    return dirs_after_pass[std::min(passes.size(), dirs_after_pass.size()) - 1];
  }
  bool has_pending_sign_in() const { return pending; }
  bool poll_sign_in(int64_t) {
    polls.push_back(clock_.seconds());
    const int n = static_cast<int>(polls.size());
    // Success and failure both clear pending, which is what stops the loop polling; only success
    // returns true.
    if (n == succeed_at_poll || n == fail_at_poll) pending = false;
    return n == succeed_at_poll;
  }
  tw::Status made_by(const std::string& what) const {
    tw::Status s;
    s.account = what + " " + std::to_string(clock_.seconds());
    return s;
  }
  tw::Result<tw::SigningIn> start_sign_in() {
    pending = true;
    // Setting pending is what makes has_pending_sign_in true, so the loop starts polling after
    // this.
    return tw::SigningIn{"CODE", "https://example.test/device"};
  }
  void sign_out(int64_t) { calls.push_back("sign_out"); }
  void set_share(bool v) { calls.push_back(v ? "share on" : "share off"); }
  void set_auto_update(bool v) { calls.push_back(v ? "auto on" : "auto off"); }
  void add_path(const std::filesystem::path& p) { calls.push_back("add " + p.string()); }
  void remove_path(const std::filesystem::path& p) { calls.push_back("remove " + p.string()); }

 private:
  VirtualClock& clock_;
};

// Keeps only each Status's account text, such as "pass 61" or "status 81", so the order of
// publishes can be compared.
class RecordingPublisher final : public tw::StatusPublisher {
 public:
  std::vector<std::string> published;  // what made each Status, and when
  void publish(tw::Status s) override { published.push_back(s.account.value_or("")); }
};

// Logs every watch and unwatch in order and fails with "denied" for the folders named in failing.
class FakeWatcher final : public tw::platform::Watcher {
 public:
  explicit FakeWatcher(std::vector<std::string>& log, std::set<std::string> failing)
      : log_(log), failing_(std::move(failing)) {}
  std::expected<void, std::string> watch(const std::filesystem::path& d) override {
    log_.push_back("watch " + d.string());
    if (failing_.contains(d.string())) return std::unexpected(std::string("denied"));
    return {};
  }
  std::expected<void, std::string> unwatch(const std::filesystem::path& d) override {
    log_.push_back("unwatch " + d.string());
    return {};
  }

 private:
  std::vector<std::string>& log_;
  std::set<std::string> failing_;
};

struct Harness {
  VirtualClock clock;
  FakeEngine engine{clock};
  RecordingPublisher publisher;
  std::vector<std::string> watch_log;
  std::set<std::string> failing_dirs;
  bool watcher_fails = false;

  // Several commands may share a second; the multimap keeps them in the order they were added.
  void at(int second, Command c) { clock.script.emplace(second, std::move(c)); }

  void run() {
    auto [tx, rx] = tw::sync::channel<Command>();
    tw::platform::WatcherFactory factory = [this](tw::platform::WatchHandler)
        -> std::expected<std::unique_ptr<tw::platform::Watcher>, std::string> {
      // Makes the factory fail, so the loop has to run without any watcher.
      if (watcher_fails) return std::unexpected(std::string("no inotify"));
      return std::make_unique<FakeWatcher>(watch_log, failing_dirs);
    };
    tw::sync::run_loop(engine, tx, rx, publisher, clock, factory);
  }
};

Command quit() {
  return Command{Command::Quit{}};
}
Command changed() {
  return Command{Command::FileChanged{}};
}

}  // namespace

// The first pass at 0 is forced, then one unforced pass every 60 s; quit at 130 comes before the
// one due at 180.
TEST(WorkerLoop, IdlePassesEverySixtySecondsFirstForced) {
  Harness h;
  h.at(130, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}, {60, false}, {120, false}}));
  EXPECT_EQ(h.publisher.published.size(), 3u);
  EXPECT_TRUE(h.watch_log.empty());  // no installs: nothing watched
}

// Each change restarts a 3 s wait, so the changes from 10 to 14 give one pass at 17; the next idle
// pass is 60 s later, at 77.
TEST(WorkerLoop, BurstOfChangesGivesOnePassThreeSecondsAfterTheLast) {
  Harness h;
  for (int t = 10; t <= 14; ++t) h.at(t, changed());
  h.at(100, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}, {17, false}, {77, false}}));
}

// The change at 59 replaces the pass due at 60 with one at 62; the next would be at 122, after
// quit.
TEST(WorkerLoop, ChangeJustBeforeTheDeadlineMovesThePass) {
  Harness h;
  h.at(59, changed());
  h.at(100, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}, {62, false}}));
}

// Quit at 11 comes before the debounce ends at 13, so no second pass runs.
TEST(WorkerLoop, QuitDuringDebounceEndsWithoutPass) {
  Harness h;
  h.at(10, changed());
  h.at(11, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}}));
}

TEST(WorkerLoop, ClosedChannelEndsTheLoop) {
  Harness h;  // empty script: the virtual wait reports a closed channel
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}}));
}

// Only SyncNow forces its pass; every other command gives an unforced pass at its own second.
// SetStaging reaches no engine call that calls records.
TEST(WorkerLoop, CommandsAndTheForceFlag) {
  Harness h;
  h.at(5, Command{Command::SyncNow{}});
  h.at(6, Command{Command::SetStaging{true}});
  h.at(7, Command{Command::SetShare{false}});
  h.at(8, Command{Command::SetAutoUpdate{false}});
  h.at(9, Command{Command::AddPath{"/games/wow"}});
  h.at(10, Command{Command::RemovePath{"/games/wow"}});
  h.at(11, Command{Command::SignOut{}});
  h.at(12, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true},
                                                {5, true},
                                                {6, false},
                                                {7, false},
                                                {8, false},
                                                {9, false},
                                                {10, false},
                                                {11, false}}));
  EXPECT_EQ(h.engine.calls, (std::vector<std::string>{"share off", "auto off", "add /games/wow",
                                                      "remove /games/wow", "sign_out"}));
}

// Polls come 2 s apart from 3, so the 40th, at 3 + 2*39 = 81, succeeds. Passes run at 61, the 60 s
// deadline after the pass at 1, then forced at 81, then at 141.
TEST(WorkerLoop, PendingSignInIsPolledEveryTwoSecondsAndSuccessForcesAPass) {
  Harness h;
  auto [reply_tx, reply_rx] = tw::sync::channel<tw::Result<tw::SigningIn>>();
  h.at(1, Command{Command::SignIn{reply_tx}});
  h.engine.succeed_at_poll = 40;  // 80 s after the sign-in started
  h.at(200, quit());
  h.run();
  auto reply = reply_rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)->code, "CODE");
  // Unforced pass for the command, then polls every 2 s; passes only at the
  // 60 s deadline while pending; the success forces a pass at once.
  EXPECT_EQ(h.engine.passes,
            (std::vector<Pass>{{0, true}, {1, false}, {61, false}, {81, true}, {141, false}}));
  // The success is published before the pass that follows it.
  EXPECT_EQ(h.publisher.published, (std::vector<std::string>{"pass 0", "pass 1", "pass 61",
                                                             "status 81", "pass 81", "pass 141"}));
  ASSERT_EQ(h.engine.polls.size(), 40u);
  for (size_t i = 0; i < h.engine.polls.size(); ++i) {
    // The i-th poll falls at 3 + 2i seconds: 3, 5, 7 and so on.
    EXPECT_EQ(h.engine.polls[i], 3 + 2 * static_cast<int>(i));
  }
}

TEST(WorkerLoop, SignInEndingWithoutSuccessGivesAnUnforcedPass) {
  Harness h;
  auto [reply_tx, reply_rx] = tw::sync::channel<tw::Result<tw::SigningIn>>();
  h.at(1, Command{Command::SignIn{reply_tx}});
  // The second poll, at 5, clears pending, and the loop then runs an unforced pass at that second.
  h.engine.fail_at_poll = 2;
  h.at(30, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}, {1, false}, {5, false}}));
  EXPECT_EQ(h.publisher.published, (std::vector<std::string>{"pass 0", "pass 1", "pass 5"}));
}

// Dropping the reply's receiving end before the loop answers must not stop the sign-in: pending
// stays set and the poll at 3 still runs before quit at 4.
TEST(WorkerLoop, SignInReplyWithNobodyWaitingStillStartsTheSignIn) {
  Harness h;
  {
    auto [reply_tx, reply_rx] = tw::sync::channel<tw::Result<tw::SigningIn>>();
    h.at(1, Command{Command::SignIn{reply_tx}});
  }  // the receiving side is gone before the loop answers
  h.at(4, quit());
  h.run();
  EXPECT_TRUE(h.engine.pending);
  EXPECT_EQ(h.engine.polls, (std::vector<int>{3}));
}

// The change at 2 moves the pass to 5, where the second poll also falls; the next idle pass, at
// 65, comes after quit.
TEST(WorkerLoop, DebounceWhileSignInPending) {
  Harness h;
  auto [reply_tx, reply_rx] = tw::sync::channel<tw::Result<tw::SigningIn>>();
  h.at(1, Command{Command::SignIn{reply_tx}});
  h.at(2, changed());  // debounce until 5; polls at 3 and 5
  h.at(20, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}, {1, false}, {5, false}}));
}

// Both folders are watched at the first pass even though /b fails; the pass at 5 sees the same
// list and calls the watcher no more.
TEST(WorkerLoop, WatchedFoldersFollowTheInstalls) {
  Harness h;
  h.engine.dirs = {"/a/SavedVariables", "/b/SavedVariables"};
  h.failing_dirs = {"/b/SavedVariables"};
  h.at(5, Command{Command::SyncNow{}});  // same list: nothing happens
  h.at(6, quit());
  h.run();
  EXPECT_EQ(h.watch_log,
            (std::vector<std::string>{"watch /a/SavedVariables", "watch /b/SavedVariables"}));
}

TEST(WorkerLoop, ChangedFolderListIsWatchedAnew) {
  tw::test::LogCapture log{{"tallowmarch_core::sync"}};
  Harness h;
  // Lists for the passes at 0, 1, 2 and 3. The second differs from the first only in slashes; the
  // third drops /b; the fourth repeats the third.
  h.engine.dirs_after_pass = {{"/a/SV", "/b/SV"}, {"/a/SV/", "/b//SV"}, {"/a/SV"}, {"/a/SV"}};
  h.failing_dirs = {"/b/SV"};
  for (int t = 1; t <= 3; ++t) h.at(t, Command{Command::SyncNow{}});
  h.at(4, quit());
  h.run();
  // The second list equals the first written differently: untouched. The
  // failed folder is tried again only when the list changes.
  EXPECT_EQ(h.watch_log, (std::vector<std::string>{"watch /a/SV", "watch /b/SV", "unwatch /a/SV",
                                                   "unwatch /b/SV", "watch /a/SV"}));
  // One warning only: /b is not tried again while the list stays equal, and by the time the list
  // changes it has dropped /b.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"warning tallowmarch_core::sync: can't watch /b/SV: denied"}));
}

TEST(WorkerLoop, RunsWithoutWatcher) {
  tw::test::LogCapture log{{"tallowmarch_core::sync"}};
  Harness h;
  // With no watcher there is only the warning, and the passes still come at 0 and 60.
  h.watcher_fails = true;
  h.engine.dirs = {"/a/SavedVariables"};
  h.at(70, quit());
  h.run();
  EXPECT_EQ(h.engine.passes, (std::vector<Pass>{{0, true}, {60, false}}));
  EXPECT_TRUE(h.watch_log.empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning tallowmarch_core::sync: file watching unavailable, polling "
                             "instead: no inotify"}));
}
