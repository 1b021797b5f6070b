#pragma once

// Stand-ins for the shell services the page commands reach, and a way to
// make a call and collect its answer.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tallowmarch/channel.hpp>

#include "bridge/invoke.hpp"

// A failed comparison shows a reply as its JSON text or its rejection text,
// not as the bytes of the object that holds it.
namespace testing::internal {
template <typename T, typename E>
class UniversalPrinter<std::expected<T, E>> {
 public:
  static void Print(const std::expected<T, E>& value, std::ostream* os) {
    if (value) {
      *os << "reply ";
      UniversalPrint(*value, os);
    } else {
      *os << "rejected ";
      UniversalPrint(value.error(), os);
    }
  }
};
}  // namespace testing::internal

namespace tallowmarch::app::testing {

class FakeAutostart final : public AutostartRegistrar {
 public:
  bool on = false;
  std::optional<std::string> failure;  // every operation fails with it when set
  mutable int calls = 0;

  Result<void> enable() override { return set(true); }
  Result<void> disable() override { return set(false); }
  Result<bool> is_enabled() const override {
    ++calls;
    if (failure) return std::unexpected(CoreError::Message(*failure));
    return on;
  }

 private:
  Result<void> set(bool value) {
    ++calls;
    if (failure) return std::unexpected(CoreError::Message(*failure));
    on = value;
    return {};
  }
};

class FakeOpener final : public UrlOpener {
 public:
  std::optional<std::string> failure;

  std::expected<void, std::string> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// The shell's event loop: a thread of its own runs the posted tasks and the
// timers as they fall due. Timers still pending at its end never run.
class FakeEventLoop final : public EventLoop {
 public:
  FakeEventLoop() : thread_([this] { run(); }) {}
  FakeEventLoop(const FakeEventLoop&) = delete;
  FakeEventLoop& operator=(const FakeEventLoop&) = delete;
  ~FakeEventLoop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

  void post(std::function<void()> task) override {
    repeat(std::chrono::milliseconds(0), [task = std::move(task)] {
      task();
      return false;
    });
  }
  void repeat(std::chrono::milliseconds interval, std::function<bool()> task) override {
    {
      std::lock_guard lock(mutex_);
      timers_.push_back({std::chrono::steady_clock::now() + interval, interval, std::move(task)});
    }
    changed_.notify_one();
  }

  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds interval;
    std::function<bool()> task;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto next = std::ranges::min_element(timers_, {}, &Timer::due);
      if (next == timers_.end()) {
        changed_.wait(lock);
      } else if (next->due > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, next->due);
      } else {
        Timer timer = std::move(*next);
        timers_.erase(next);
        lock.unlock();
        const bool again = timer.task();
        if (!again) timer.task = nullptr;  // what it holds goes as it ends
        lock.lock();
        if (again) {
          timer.due = std::chrono::steady_clock::now() + timer.interval;
          timers_.push_back(std::move(timer));
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Timer> timers_;
  std::thread thread_;  // last: it starts once the rest is there
};

// The engine's end of the command channel and the services around it.
struct Bridge {
  std::unique_ptr<FakeEventLoop> loop = std::make_unique<FakeEventLoop>();
  sync::Receiver<Command> worker;
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  BridgeServices services;

  explicit Bridge(std::shared_ptr<UpdateService> updates = std::make_shared<NoSelfUpdate>())
      : Bridge(sync::channel<Command>(), std::move(updates)) {}

  std::vector<Command> received() {
    std::vector<Command> commands;
    while (auto command = worker.try_recv()) commands.push_back(*std::move(command));
    return commands;
  }

 private:
  Bridge(std::pair<sync::Sender<Command>, sync::Receiver<Command>> ends,
         std::shared_ptr<UpdateService> updates)
      : worker(std::move(ends.second)) {
    services = {std::make_shared<Shared>(std::move(ends.first)), autostart, std::move(updates),
                opener, loop.get()};
  }
};

// A call in flight: whether it was handled and the answer when it comes.
struct Call {
  bool handled = false;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  // The thread that answered; read it once `get` has returned the answer.
  std::shared_ptr<std::thread::id> answered_on = std::make_shared<std::thread::id>();
  std::future<PageReply> reply;

  bool answered() const { return *done; }
  PageReply get(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (reply.wait_for(limit) != std::future_status::ready) return std::unexpected("no answer");
    return reply.get();
  }
};

inline Call invoke(const BridgeServices& services, std::string command,
                   nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<PageReply>>();
  Call call;
  call.reply = promise->get_future();
  call.handled = invoke_handler(
      services, {std::move(command), std::move(args),
                 [promise, done = call.done, on = call.answered_on](PageReply reply) {
                   *on = std::this_thread::get_id();
                   *done = true;
                   promise->set_value(std::move(reply));
                 }});
  return call;
}

}  // namespace tallowmarch::app::testing
