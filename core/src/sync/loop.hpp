#pragma once

// The worker loop. It is written once against a small engine interface and a
// clock, so that its timing rules can be checked with a virtual clock; the
// program runs it through `sync::run` with the real engine and the steady clock.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <tallowmarch/channel.hpp>

#include "log/log.hpp"
#include "platform/watcher.hpp"
#include "sync/syncer.hpp"
#include "util/paths.hpp"

namespace tallowmarch::sync {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 60s;
inline constexpr auto kDebounce = 3s;
inline constexpr auto kSignInPoll = 2s;

// Time for the loop: a monotonic clock for its timers, the wall clock for the
// times it hands to the engine, and the wait for the next command.
class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  virtual int64_t unix_now() = 0;
  // One command, or Timeout once `wake` has passed (a past `wake` does not
  // wait), or Closed when every sender is gone.
  virtual std::expected<Command, RecvError> wait(Receiver<Command>& rx, time_point wake) = 0;
};

class SteadyLoopClock final : public LoopClock {
 public:
  explicit SteadyLoopClock(WallClock wall) : wall_(std::move(wall)) {}
  time_point now() override { return std::chrono::steady_clock::now(); }
  int64_t unix_now() override { return wall_(); }
  std::expected<Command, RecvError> wait(Receiver<Command>& rx, time_point wake) override {
    return rx.recv_until(wake);
  }

 private:
  WallClock wall_;
};

// The watcher's handler: a creation or modification asks for a pass; every
// other event, every watcher error and a failed send are dropped.
inline void on_watch_event(const Sender<Command>& tx, const platform::WatchResult& result) {
  if (!result) return;
  using Kind = platform::WatchEvent::Kind;
  if (result->kind == Kind::Create || result->kind == Kind::Modify) {
    tx.send(Command{Command::FileChanged{}});
  }
}

// The loop's steps, over one engine, its command channel and its clock.
template <typename Engine>
class WorkerLoop {
 public:
  WorkerLoop(Engine& engine, Sender<Command> tx, Receiver<Command>& rx, StatusPublisher& publisher,
             LoopClock& clock, const platform::WatcherFactory& make_watcher)
      : engine_(engine), tx_(std::move(tx)), rx_(rx), publisher_(publisher), clock_(clock) {
    if (auto made =
            make_watcher([tx = tx_](const platform::WatchResult& r) { on_watch_event(tx, r); })) {
      watcher_ = std::move(*made);
    } else {
      logger()->warn("file watching unavailable, polling instead: {}", made.error());
    }
  }

  // Ticks until a quit or a closed channel; the first pass is forced.
  void run() {
    bool force = true;
    for (;;) {
      tick(force);
      const Next next = wait_for_work();
      if (next == Next::End) return;
      force = next == Next::ForcedTick;
    }
  }

 private:
  enum class Next { Tick, ForcedTick, Wait, End };
  using time_point = LoopClock::time_point;

  static const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("tallowmarch_core::sync");
    return l;
  }

  // A pass, its status, and the watched folders brought up to date.
  void tick(bool force) {
    publisher_.publish(engine_.run_pass(clock_.unix_now(), force));
    rewatch();
  }

  void rewatch() {
    if (!watcher_) return;
    auto dirs = engine_.watch_dirs();
    const bool same = std::ranges::equal(
        dirs, watched_, [](const auto& x, const auto& y) { return util::paths_equal(x, y); });
    if (same) return;
    for (const auto& dir : watched_) (void)watcher_->unwatch(dir);
    for (const auto& dir : dirs) {
      if (auto w = watcher_->watch(dir); !w) {
        logger()->warn("can't watch {}: {}", util::lossy_text(dir), w.error());
      }
    }
    watched_ = std::move(dirs);
  }

  // Waits for a command or a timer that asks for the next tick: the deadline,
  // the debounce after a file change, or a sign-in poll that finished.
  Next wait_for_work() {
    const auto deadline = clock_.now() + kDeadline;
    std::optional<time_point> debounce;
    for (;;) {
      auto wake = debounce.value_or(deadline);
      if (engine_.has_pending_sign_in()) wake = std::min(wake, clock_.now() + kSignInPoll);
      auto received = clock_.wait(rx_, wake);
      const Next next = received ? on_command(*received, debounce)
                                 : on_wake(received.error(), deadline, debounce);
      if (next != Next::Wait) return next;
    }
  }

  // The wait ended without a command. While a sign-in is pending the wake
  // may only have been its poll: the loop then waits on unless a timer is due.
  // A sign-in that succeeded is shown at once, before the pass that follows
  // it, which may take as long as its uploads do.
  Next on_wake(RecvError error, time_point deadline, const std::optional<time_point>& debounce) {
    if (error == RecvError::Closed) return Next::End;
    if (engine_.has_pending_sign_in()) {
      if (engine_.poll_sign_in(clock_.unix_now())) {
        publisher_.publish(engine_.status());
        return Next::ForcedTick;
      }
      const auto t = clock_.now();
      const bool timer_due = (debounce && *debounce <= t) || deadline <= t;
      if (engine_.has_pending_sign_in() && !timer_due) return Next::Wait;
    }
    return Next::Tick;
  }

  Next on_command(Command& command, std::optional<time_point>& debounce) {
    return std::visit(
        [&](auto& c) -> Next {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Command::SyncNow>) {
            return Next::ForcedTick;
          } else if constexpr (std::is_same_v<C, Command::SignIn>) {
            // Nobody waiting for the reply any more is fine: the sign-in
            // stays pending and is polled as usual.
            c.reply.send(engine_.start_sign_in());
            return Next::Tick;
          } else if constexpr (std::is_same_v<C, Command::SignOut>) {
            engine_.sign_out(clock_.unix_now());
            return Next::Tick;
          } else if constexpr (std::is_same_v<C, Command::SetShare>) {
            engine_.set_share(c.value);
            return Next::Tick;
          } else if constexpr (std::is_same_v<C, Command::SetStaging>) {
            return Next::Tick;
          } else if constexpr (std::is_same_v<C, Command::SetAutoUpdate>) {
            engine_.set_auto_update(c.value);
            return Next::Tick;
          } else if constexpr (std::is_same_v<C, Command::AddPath>) {
            engine_.add_path(c.path);
            return Next::Tick;
          } else if constexpr (std::is_same_v<C, Command::RemovePath>) {
            engine_.remove_path(c.path);
            return Next::Tick;
          } else if constexpr (std::is_same_v<C, Command::FileChanged>) {
            debounce = clock_.now() + kDebounce;
            return Next::Wait;
          } else {
            static_assert(std::is_same_v<C, Command::Quit>);
            return Next::End;
          }
        },
        command.message);
  }

  Engine& engine_;
  // Held for the loop's life, as the watcher's copy is: the channel closes
  // only when every other sender is gone too.
  Sender<Command> tx_;
  Receiver<Command>& rx_;
  StatusPublisher& publisher_;
  LoopClock& clock_;
  std::unique_ptr<platform::Watcher> watcher_;
  std::vector<std::filesystem::path> watched_;
};

template <typename Engine>
void run_loop(Engine& engine, Sender<Command> tx, Receiver<Command>& rx, StatusPublisher& publisher,
              LoopClock& clock, const platform::WatcherFactory& make_watcher) {
  WorkerLoop<Engine>(engine, std::move(tx), rx, publisher, clock, make_watcher).run();
}

}  // namespace tallowmarch::sync
