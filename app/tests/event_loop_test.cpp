// The shell's timers on a real GLib main loop.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gtk/event_loop.hpp"

namespace tallowmarch::app {
namespace {

using namespace std::chrono_literals;

// Runs this thread's main loop (the default context) until `done` or `limit`.
void run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(LoopTimers, RepeatOnTheLoopUntilTheTaskEnds) {
  LoopTimers timers;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::vector<std::thread::id> ran_on;
  const auto started = std::chrono::steady_clock::now();
  std::thread([&] {
    timers.repeat(20ms, [held = std::move(held), &ran_on] {
      ran_on.push_back(std::this_thread::get_id());
      return ran_on.size() < 3;
    });
  }).join();
  run_loop_until([&] { return ran_on.size() == 3; });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, std::this_thread::get_id()));

  run_loop_until([] { return false; }, 100ms);
  EXPECT_EQ(ran_on.size(), 3u) << "ran again after it ended";
  EXPECT_TRUE(watch.expired()) << "an ended timer keeps what it holds";
}

TEST(LoopTimers, NoneRunsOnceStopped) {
  LoopTimers timers;
  int runs = 0;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> pending = held;
  timers.repeat(10ms, [held = std::move(held), &runs] {
    ++runs;
    return true;
  });
  run_loop_until([&] { return runs > 0; });
  ASSERT_GT(runs, 0);

  timers.stop();
  EXPECT_TRUE(pending.expired()) << "a pending timer outlives the loop's end";
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> refused = late;
  timers.repeat(0ms, [late = std::move(late), &runs] {
    ++runs;
    return true;
  });
  EXPECT_TRUE(refused.expired()) << "a timer set after the end is kept";

  const int stopped_at = runs;
  run_loop_until([] { return false; }, 100ms);
  EXPECT_EQ(runs, stopped_at);
}

}  // namespace
}  // namespace tallowmarch::app
