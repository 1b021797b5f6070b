// The update state, the check routine and the update loop over a scripted
// updater and a shell that records what it is asked to do.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tallowmarch/channel.hpp>

#include "update/updates.hpp"

namespace tallowmarch::app {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records events and tray insertions in one sequence; posted tasks run at once.
class RecordingShell final : public Shell {
 public:
  // The program path that arguments() hands back; the updates code may read it, and no test here
  // changes it.
  std::vector<std::string> args{"/opt/tallowmarch/tallowmarch"};

  // Returns a copy taken under the lock, because the update worker's thread can record while a
  // test thread reads.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  void show_main_window() override {}
  void hide_main_window() override {}
  // Building the tray always succeeds, so only the insert and remove calls below reach the record.
  std::expected<void, std::string> build_tray(TraySpec) override { return {}; }
  bool set_tray_tooltip(std::string_view, std::string) override { return true; }
  // Tray items are recorded as "tray <position> <id> <text>". For example, "tray 0 update Restart
  // to update to 0.3.0" is the first menu slot.
  void insert_tray_item(std::size_t position, TrayMenuItem item) override {
    record("tray " + std::to_string(position) + " " + item.id + " " + item.text);
  }
  void remove_tray_item(std::string_view id) override { record("untray " + std::string(id)); }
  // Events are recorded as the event name, a space, then the exact JSON, so tests can compare
  // whole lines such as "update-progress {...}".
  void emit(std::string_view name, std::string json) override {
    record(std::string(name) + " " + json);
  }
  // Running the task at once puts every posted emission in the record before the posting call
  // returns, so a test can read seen() straight after a check.
  void post(std::function<void()> task) override { task(); }
  // Fails the test if any code under test asks for a timer, since every test here drives time
  // itself.
  void repeat(std::chrono::milliseconds, std::function<bool()>) override {
    ADD_FAILURE() << "nothing here sets a timer";
  }
  void exit(int) override {}
  bool release_single_instance() override { return false; }
  std::optional<int> single_instance_holder() override { return std::nullopt; }
  bool reclaim_single_instance() override { return false; }
  const std::vector<std::string>& arguments() const override { return args; }

 private:
  // Every recorded line goes through this one mutex, so events and tray changes keep a single
  // order across threads.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The release a scripted check finds unless a test overrides it: version "0.3.0" with notes
// "Faster scans".
Release release_030() {
  return Release{"0.3.0", "Faster scans", std::nullopt, "https://updates.example/p", "c2ln"};
}

// An updater that answers from a script. The download may be held at its
// start until the test lets it go.
class ScriptedUpdater final : public UpdaterFacility {
 public:
  // What check() returns: a release, an empty optional for "nothing newer", or an error string.
  std::expected<std::optional<Release>, std::string> found = release_030();
  // Chunk sizes handed one by one to the download callback. The tests expect the reported
  // "downloaded" to grow 3 then 8, so the code under test adds the lengths itself.
  std::vector<std::size_t> chunks{3, 5};
  std::optional<std::uint64_t> total = 8;
  // Each set string makes the matching step fail with that text; when unset, the step succeeds.
  std::optional<std::string> download_error, verify_error, install_blocked, package_refused;
  // install() always fails with this text, so no test ever performs a real install.
  std::string install_error = "the installer could not be started";
  std::function<void()> on_check;  // runs at the start of every check

  // The counters are atomic because the worker's thread bumps them while the test thread reads
  // them.
  std::atomic<int> checks = 0, downloads = 0, installs = 0;
  // Records which thread ran install(), so a test can show that it was not the test's own thread.
  std::atomic<std::thread::id> install_thread;

  // Must be called before the download starts, because download() reads held_ only on entry.
  void hold_downloads() { held_ = true; }
  void release_downloads() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Blocks until some download() has begun; a held download is then parked inside, holding
  // whatever the caller holds.
  void wait_for_download() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return downloads > 0; });
  }
  // Returns false if no check began within the limit, which lets a test show that nothing was
  // checked.
  bool wait_for_check(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return checks > 0; });
  }

  std::expected<std::optional<Release>, std::string> check() override {
    {
      std::lock_guard lock(mutex_);
      // The count and the notify happen under mutex_, so wait_for_check cannot miss the wake-up.
      ++checks;
      changed_.notify_all();
    }
    // Runs before the answer is read, so on_check can still change found for this very call.
    if (on_check) on_check();
    return found;
  }
  std::expected<std::vector<std::uint8_t>, std::string> download(
      const Release&, const ChunkCallback& on_chunk) override {
    {
      std::unique_lock lock(mutex_);
      ++downloads;
      changed_.notify_all();
      // A held download parks here until release_downloads() or stop(); after stop() it returns
      // the error "stopped", which reaches the caller with the usual prefix.
      changed_.wait(lock, [&] { return !held_ || stopped; });
      if (stopped) return std::unexpected("stopped");
    }
    std::vector<std::uint8_t> package;
    // Each chunk is reported with the same total, which is empty when the size is unknown. The
    // package is filled with 0x42 bytes, so its length equals the sum of the chunks.
    for (std::size_t length : chunks) {
      on_chunk(length, total);
      package.insert(package.end(), length, 0x42);
    }
    // The error comes after every chunk has been reported, so the page has already seen progress
    // for a download that then fails.
    if (download_error) return std::unexpected(*download_error);
    return package;
  }
  std::expected<void, std::string> verify(const Release&, std::span<const std::uint8_t>) override {
    if (verify_error) return std::unexpected(*verify_error);
    return {};
  }
  // The tests expect this to be asked before any download, and check_package to be asked after it,
  // before the update is held.
  std::expected<void, std::string> can_install() override {
    if (install_blocked) return std::unexpected(*install_blocked);
    return {};
  }
  std::expected<void, std::string> check_package(std::span<const std::uint8_t>) override {
    if (package_refused) return std::unexpected(*package_refused);
    return {};
  }
  std::expected<void, std::string> install(const Release&, std::span<const std::uint8_t>) override {
    install_thread = std::this_thread::get_id();
    ++installs;
    return std::unexpected(install_error);
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped = true;
    changed_.notify_all();
  }
  bool stopped = false;  // guarded by mutex_

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

// Fixture members are destroyed in reverse order, so worker goes before the three objects it
// borrows.
struct UpdatesFixture : ::testing::Test {
  RecordingShell shell;
  ScriptedUpdater updater;
  Updates updates;
  // Runs the installs, as in the program; it borrows the three above.
  UpdateWorker worker{
      shell, std::shared_ptr<Updates>(std::shared_ptr<Updates>(), &updates),
      std::shared_ptr<UpdaterFacility>(std::shared_ptr<UpdaterFacility>(), &updater)};

  // With add_update_menu_item as on_ready, a held update shows up as "untray update" followed by
  // "tray 0 update ...".
  void SetUp() override { updates.on_ready = add_update_menu_item; }
  // The install's answer, once it has ended on the update worker's thread.
  std::expected<void, std::string> install() {
    // The promise carries the answer from the worker's thread back to the test, and get() blocks
    // until the callback has run.
    std::promise<std::expected<void, std::string>> done;
    worker.install_update([&](auto outcome) { done.set_value(outcome); });
    return done.get_future().get();
  }
  // True only if the check lock is free; it is unlocked again at once, so calling this leaves the
  // state as it was.
  bool check_lock_free() {
    if (!updates.check_lock.try_lock()) return false;
    updates.check_lock.unlock();
    return true;
  }
};

// Output is compact with no spaces: quotes inside notes are escaped, absent notes or total become
// null, and the largest 64-bit value is printed whole.
TEST(UpdateJson, ExactCompactForms) {
  EXPECT_EQ(to_json(UpdateInfo{"0.3.0", "Faster \"scans\""}),
            R"({"version":"0.3.0","notes":"Faster \"scans\""})");
  EXPECT_EQ(to_json(UpdateInfo{"0.3.0", std::nullopt}), R"({"version":"0.3.0","notes":null})");
  EXPECT_EQ(to_json(UpdateProgress{"0.3.0", 3, 8}),
            R"({"version":"0.3.0","downloaded":3,"total":8})");
  EXPECT_EQ(to_json(UpdateProgress{"0.3.0", 18446744073709551615u, std::nullopt}),
            R"({"version":"0.3.0","downloaded":18446744073709551615,"total":null})");
}

TEST_F(UpdatesFixture, ADownloadReportsEveryChunkThenTheTrayThenTheEvent) {
  // Runs twice, once with a known total of 8 and once with an unknown total, which must appear as
  // "total":null.
  for (const std::optional<std::uint64_t> total : {std::optional<std::uint64_t>(8), {}}) {
    RecordingShell shell;
    // A fresh Updates for each pass, so the second pass downloads again rather than getting the
    // held update back.
    Updates updates;
    updates.on_ready = add_update_menu_item;
    updater.total = total;
    const std::string t = total ? "8" : "null";

    auto outcome = check_and_download(shell, updates, updater);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, (UpdateInfo{"0.3.0", "Faster scans"}));
    // The order matters: both progress events, then the old menu item removed, the new one
    // inserted at 0, and the update event last.
    EXPECT_THAT(
        shell.seen(),
        ElementsAre(R"(update-progress {"version":"0.3.0","downloaded":3,"total":)" + t + "}",
                    R"(update-progress {"version":"0.3.0","downloaded":8,"total":)" + t + "}",
                    "untray update", "tray 0 update Restart to update to 0.3.0",
                    R"(update {"version":"0.3.0","notes":"Faster scans"})"));
    EXPECT_EQ(ready_update_info(updates), (UpdateInfo{"0.3.0", "Faster scans"}));
    ASSERT_TRUE(updates.ready.has_value());
    // Two chunks of 3 and 5 bytes give a held package of eight 0x42 bytes.
    EXPECT_EQ(updates.ready->package, std::vector<std::uint8_t>(8, 0x42));
  }
}

TEST_F(UpdatesFixture, NoNewerReleaseAnswersNoneAndShowsNothing) {
  // An empty optional means nothing newer, so no download is attempted.
  updater.found = std::optional<Release>();
  auto outcome = check_and_download(shell, updates, updater);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(shell.seen().empty());
  EXPECT_EQ(updater.downloads, 0);
  EXPECT_TRUE(check_lock_free());
}

TEST_F(UpdatesFixture, AFailureLeavesTheHeldUpdateAndFreesTheLock) {
  struct Case {
    const char* name;
    std::function<void(ScriptedUpdater&)> breaks;
    std::string error;
  };
  // Each case breaks one step. A failed check never downloads, so only the download and verify
  // cases expect progress followed by a trailing "update-failed".
  for (const Case& c : std::vector<Case>{
           {"check", [](auto& u) { u.found = std::unexpected("the manifest is no JSON"); },
            "Couldn't check for updates: the manifest is no JSON"},
           {"download",
            [](auto& u) { u.download_error = "Download request failed with status: 404"; },
            "Couldn't check for updates: Download request failed with status: 404"},
           {"verify", [](auto& u) { u.verify_error = "Invalid signature"; },
            "Couldn't check for updates: Invalid signature"},
       }) {
    // A fresh updater per case, while the fixture's updates is shared across cases; it stays empty
    // because every case fails.
    ScriptedUpdater updater;
    c.breaks(updater);
    RecordingShell shell;
    auto outcome = check_and_download(shell, updates, updater);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    EXPECT_FALSE(updates.ready.has_value()) << c.name;
    EXPECT_TRUE(check_lock_free()) << c.name;
    // A download the page saw start ends with the failure, and nothing else shows.
    auto seen = shell.seen();
    // The failure event is expected only once the page may have seen a download start, which is
    // when downloads is above zero.
    if (updater.downloads > 0) {
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.back(), "update-failed " + to_json(UpdateFailure{c.error})) << c.name;
      seen.pop_back();
    }
    for (const auto& line : seen) {
      EXPECT_TRUE(line.starts_with("update-progress ")) << c.name << ": " << line;
    }
  }
}

TEST_F(UpdatesFixture, AHeldUpdateIsAnsweredAtOnceWithoutEventOrTray) {
  // The first check holds the update and announces it on the fixture's shell.
  ASSERT_TRUE(check_and_download(shell, updates, updater).has_value());
  RecordingShell later;
  auto again = check_and_download(later, updates, updater);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (UpdateInfo{"0.3.0", "Faster scans"}));
  // Still one check: the held update is answered without asking the updater again.
  EXPECT_EQ(updater.checks, 1);
  EXPECT_TRUE(later.seen().empty());
}

TEST_F(UpdatesFixture, InstallNeedsAHeldUpdateAndAFailedOneDropsItWithItsTrayItem) {
  // With nothing held, install refuses before reaching the updater.
  EXPECT_EQ(install(), std::unexpected("No update is ready"));
  EXPECT_EQ(updater.installs, 0);

  ASSERT_TRUE(check_and_download(shell, updates, updater).has_value());
  // Counts what the first check announced, so the lines after it can be taken as exactly what the
  // failed install added.
  const auto announced = shell.seen().size();
  EXPECT_EQ(install(), std::unexpected("the installer could not be started"));
  EXPECT_EQ(updater.installs, 1);
  // Unpacking and checking a package never hold up the event loop.
  EXPECT_NE(updater.install_thread.load(), std::this_thread::get_id());
  // A failed install drops the held update; the next install therefore refuses again.
  EXPECT_EQ(ready_update_info(updates), std::nullopt);
  const auto seen = shell.seen();
  EXPECT_THAT(std::vector(seen.begin() + static_cast<long>(announced), seen.end()),
              ElementsAre("untray update",
                          R"(update-failed {"error":"the installer could not be started"})"));
  EXPECT_EQ(install(), std::unexpected("No update is ready"));

  // A new check holds and announces the update again: one tray item, the new one.
  updater.found = Release{"0.3.1", std::nullopt, std::nullopt, "https://updates.example/p", "c2ln"};
  ASSERT_TRUE(check_and_download(shell, updates, updater).has_value());
  const auto again = shell.seen();
  // The final three lines are untray, tray, then the update event; this slice leaves out the
  // event.
  EXPECT_THAT(std::vector(again.end() - 3, again.end() - 1),
              ElementsAre("untray update", "tray 0 update Restart to update to 0.3.1"));
}

// What the install would refuse is found before anything is announced: a
// program that can't write itself downloads nothing, a package the install
// refuses is not held, and the page learns that the download it saw ended.
TEST_F(UpdatesFixture, WhatTheInstallRefusesIsAFailedCheck) {
  struct Case {
    std::string name;
    std::function<void(ScriptedUpdater&)> arrange;
    std::string error;
    int downloads;
  };
  // The download count tells the two cases apart: a blocked install is found before downloading,
  // and a refused package only after one download.
  const std::vector<Case> cases{
      {"unwritable folder",
       [](ScriptedUpdater& u) { u.install_blocked = "Tallowmarch can't update itself in /opt"; },
       "Tallowmarch can't update itself in /opt", 0},
      {"refused package",
       [](ScriptedUpdater& u) {
         u.package_refused = "The update package holds a path outside its folder: ../x";
       },
       "The update package holds a path outside its folder: ../x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingShell fresh;
    ScriptedUpdater scripted;
    Updates state;
    // Copies add_update_menu_item from the fixture, so any tray insertion would show up in fresh.
    state.on_ready = updates.on_ready;
    c.arrange(scripted);
    const std::string text = "Couldn't check for updates: " + c.error;
    EXPECT_EQ(check_and_download(fresh, state, scripted), std::unexpected(text));
    EXPECT_EQ(scripted.downloads, c.downloads);
    EXPECT_EQ(ready_update_info(state), std::nullopt);
    const auto seen = fresh.seen();
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::StartsWith("tray "))));
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(::testing::StartsWith("update {"))));
    // Only the case that started a download ends with "update-failed"; the other case records
    // nothing at all.
    if (c.downloads > 0) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), "update-failed " + to_json(UpdateFailure{text}));
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

// Through the page's service: the check runs on the worker's thread and
// holds the lock while it downloads; a second check waits and then answers
// the same update without downloading again.
TEST_F(UpdatesFixture, TwoChecksAtOnceDownloadOnce) {
  auto shared_updates = std::make_shared<Updates>();
  auto shared_updater = std::make_shared<ScriptedUpdater>();
  // Holding makes the first check park inside download() while it still owns the check lock.
  shared_updater->hold_downloads();
  UpdateWorker service(shell, shared_updates, shared_updater);

  std::promise<std::expected<UpdateInfoJson, std::string>> first, second;
  service.check_and_download([&](auto outcome) { first.set_value(std::move(outcome)); });
  shared_updater->wait_for_download();
  // The check lock is held for the whole download. A successful try_lock here would fail the test
  // and leave the lock taken.
  EXPECT_FALSE(shared_updates->check_lock.try_lock());
  EXPECT_EQ(service.ready_update_info(), std::nullopt) << "ready is not held by the download";
  service.check_and_download([&](auto outcome) { second.set_value(std::move(outcome)); });
  auto second_answer = second.get_future();
  // The second check is blocked on the lock, so after 100 ms it has no answer yet.
  EXPECT_EQ(second_answer.wait_for(100ms), std::future_status::timeout);

  shared_updater->release_downloads();
  const UpdateInfoJson expected = R"({"version":"0.3.0","notes":"Faster scans"})";
  EXPECT_EQ(first.get_future().get().value_or("not answered"), expected);
  EXPECT_EQ(second_answer.get().value_or("not answered"), expected);
  // One download and one check: once the lock frees, the second request is answered from the held
  // update.
  EXPECT_EQ(shared_updater->downloads, 1);
  EXPECT_EQ(shared_updater->checks, 1);
  EXPECT_EQ(service.ready_update_info(), expected);
  const auto seen = shell.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& line) { return line.starts_with("update {"); }),
            1);
}

TEST(UpdateWorkerService, RefusalsAndNoneReachThePageAsTheyAre) {
  RecordingShell shell;
  auto updater = std::make_shared<ScriptedUpdater>();
  UpdateWorker service(shell, std::make_shared<Updates>(), updater);

  updater->found = std::optional<Release>();
  std::promise<std::expected<UpdateInfoJson, std::string>> none;
  // Here the answer comes back through the callback; an empty UpdateInfoJson means nothing newer.
  service.check_and_download([&](auto outcome) { none.set_value(std::move(outcome)); });
  auto none_answer = none.get_future().get();
  ASSERT_TRUE(none_answer.has_value());
  EXPECT_EQ(*none_answer, std::nullopt);

  updater->found = std::unexpected("offline");
  std::promise<std::expected<UpdateInfoJson, std::string>> refused;
  service.check_and_download([&](auto outcome) { refused.set_value(std::move(outcome)); });
  // A check error reaches the page with the "Couldn't check for updates: " prefix.
  EXPECT_EQ(refused.get_future().get(), std::unexpected("Couldn't check for updates: offline"));
  std::promise<std::expected<void, std::string>> installed;
  service.install_update([&](auto outcome) { installed.set_value(outcome); });
  EXPECT_EQ(installed.get_future().get(), std::unexpected("No update is ready"));
}

// The worker's own checks wait for no pause once a Status comes: the first
// pause is a minute, and this check comes long before it.
TEST(UpdateWorkerService, ANewStatusWakesItsOwnCheck) {
  RecordingShell shell;
  auto updater = std::make_shared<ScriptedUpdater>();
  updater->found = std::optional<Release>();
  auto [tx, rx] = sync::channel<Command>();
  // Shared gets the command sender; set_status on it is what wakes the worker.
  auto shared = std::make_shared<Shared>(tx);
  UpdateWorker worker(shell, std::make_shared<Updates>(), updater, shared);
  // With no Status yet the worker must not check, so a 200 ms wait ends with no check.
  EXPECT_FALSE(updater->wait_for_check(200ms)) << "no Status yet";
  Status status;
  status.auto_update = true;
  shared->set_status(status);
  // The 30 s limit is far below the minute pause, so passing proves the new Status woke the check
  // early.
  EXPECT_TRUE(updater->wait_for_check(30s));
}

// At the end a download in flight gives up through the facility, the thread
// is joined, and what is asked later is dropped unanswered.
TEST(UpdateWorkerService, StopEndsADownloadInFlightAndDropsLaterRequests) {
  RecordingShell shell;
  auto updater = std::make_shared<ScriptedUpdater>();
  updater->hold_downloads();
  UpdateWorker worker(shell, std::make_shared<Updates>(), updater);
  std::promise<std::expected<UpdateInfoJson, std::string>> first;
  worker.check_and_download([&](auto outcome) { first.set_value(std::move(outcome)); });
  updater->wait_for_download();
  // stop() calls the facility's stop(), which releases the parked download with "stopped"; the
  // answer is ready at once, which shows stop() waited for the thread.
  worker.stop();
  auto answer = first.get_future();
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::unexpected("Couldn't check for updates: stopped"));

  bool answered = false;
  // Requests after stop() never run their callbacks, and a second stop() is harmless.
  worker.check_and_download([&](auto) { answered = true; });
  worker.install_update([&](auto) { answered = true; });
  worker.stop();
  EXPECT_FALSE(answered);
  EXPECT_EQ(updater->checks, 1);
}

// The loop on a clock that only the loop's own pauses and the checks move.
struct UpdateLoop : ::testing::Test {
  RecordingShell shell;
  ScriptedUpdater updater;
  Updates updates;
  std::pair<sync::Sender<Command>, sync::Receiver<Command>> channel = sync::channel<Command>();
  Shared shared{channel.first};

  // A zero time point serves as the start, so check_times holds plain seconds.
  std::chrono::steady_clock::time_point start{};
  std::chrono::steady_clock::time_point clock = start;
  std::vector<long> check_times;  // seconds since start
  int pauses = 0;
  std::function<void(int pause)> on_pause;
  // One answer per check, in order; once the queue is empty, checks find release_030 and the loop
  // ends with it held.
  std::deque<std::expected<std::optional<Release>, std::string>> answers;

  void SetUp() override {
    updater.on_check = [this] {
      check_times.push_back(seconds(clock));
      updater.found = answers.empty() ? std::optional<Release>(release_030()) : answers.front();
      if (!answers.empty()) answers.pop_front();
      // The 7 s advance makes each check's start visibly different from its end, so the test can
      // tell which one the next check counts from.
      clock += 7s;  // a check takes time: the next one is due from its start
    };
  }
  long seconds(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::seconds>(t - start).count();
  }
  Status with_auto_update(bool on) {
    Status status;
    status.auto_update = on;
    return status;
  }
  // Runs the loop on this thread; it returns only once an update is ready.
  void run_loop() {
    // The fake clock reads clock, and each pause adds to it; every pause must be exactly 60 s.
    UpdateClock fake{[this] { return clock; },
                     [this](std::chrono::seconds pause) {
                       EXPECT_EQ(pause, 60s);
                       clock += pause;
                       ++pauses;
                       if (on_pause) on_pause(pauses);
                       // Fails the test after 10,000 pauses, which would mean the loop never
                       // ended.
                       ASSERT_LT(pauses, 10'000) << "the loop does not end";
                     }};
    update_loop(shell, updates, updater, shared, fake);
  }
};

TEST_F(UpdateLoop, NextCheckAfterNothingOrAFailureCountsFromWhenTheCheckBegan) {
  shared.set_status(with_auto_update(true));
  // The third check finds the default release, which ends the loop.
  answers = {std::optional<Release>(), std::unexpected("offline")};
  run_loop();
  // 0: nothing, due at 21,600, first wake at or after it 7 + 360 * 60;
  // 21,607: failure, due at 23,407, first wake 21,614 + 30 * 60.
  EXPECT_THAT(check_times, ElementsAre(0, 21'607, 23'414));
  EXPECT_TRUE(ready_update_info(updates).has_value());
}

TEST_F(UpdateLoop, WaitsForAStatusAndForAutoUpdateThenChecksAtTheNextWake) {
  long switched_on = -1;
  on_pause = [&](int pause) {
    // Through pause 6 either no Status or auto_update off must keep the loop from checking.
    EXPECT_TRUE(check_times.empty()) << "a check before auto_update was on";
    if (pause == 3) shared.set_status(with_auto_update(false));
    if (pause == 6) {
      shared.set_status(with_auto_update(true));
      // At pause 6 the clock reads 6 * 60 = 360, and the check comes at that same wake.
      switched_on = seconds(clock);
    }
  };
  run_loop();
  EXPECT_EQ(switched_on, 360);
  EXPECT_THAT(check_times, ElementsAre(360));
  // The check at 360 holds an update, so no seventh pause happens.
  EXPECT_EQ(pauses, 6) << "the thread ends with the update";
}

TEST_F(UpdateLoop, AnUpdateAlreadyHeldEndsTheLoopWithoutAnotherCheck) {
  shared.set_status(with_auto_update(true));
  // This check also runs on_check, which records a time and adds 7 s, so the record and the count
  // are reset before the loop runs.
  ASSERT_TRUE(check_and_download(shell, updates, updater).has_value());
  check_times.clear();
  updater.checks = 0;
  run_loop();
  // A held update ends the loop at once: no check and no pause.
  EXPECT_EQ(updater.checks, 0);
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace tallowmarch::app
