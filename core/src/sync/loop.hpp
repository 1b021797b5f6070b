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

template <typename Engine>
void run_loop(Engine& engine, Sender<Command> tx, Receiver<Command>& rx, StatusPublisher& publisher,
              LoopClock& clock, const platform::WatcherFactory& make_watcher) {
  static const auto logger = log::get("tallowmarch_core::sync");

  std::unique_ptr<platform::Watcher> watcher;
  if (auto made = make_watcher([tx](const platform::WatchResult& r) { on_watch_event(tx, r); })) {
    watcher = std::move(*made);
  } else {
    logger->warn("file watching unavailable, polling instead: {}", made.error());
  }
  std::vector<std::filesystem::path> watched;
  bool force = true;

  const auto same_dirs = [](const auto& a, const auto& b) {
    return std::ranges::equal(a, b,
                              [](const auto& x, const auto& y) { return util::paths_equal(x, y); });
  };

  for (;;) {
    // Tick: a pass, its status, the watched folders, new timers.
    publisher.publish(engine.run_pass(clock.unix_now(), force));
    if (watcher) {
      auto dirs = engine.watch_dirs();
      if (!same_dirs(dirs, watched)) {
        for (const auto& dir : watched) (void)watcher->unwatch(dir);
        for (const auto& dir : dirs) {
          if (auto w = watcher->watch(dir); !w) {
            logger->warn("can't watch {}: {}", util::lossy_text(dir), w.error());
          }
        }
        watched = std::move(dirs);
      }
    }
    const auto deadline = clock.now() + kDeadline;
    std::optional<LoopClock::time_point> debounce;

    // Wait for a command or a timer.
    for (;;) {
      auto wake = debounce.value_or(deadline);
      if (engine.has_pending_sign_in()) wake = std::min(wake, clock.now() + kSignInPoll);
      auto received = clock.wait(rx, wake);

      if (!received) {
        if (received.error() == RecvError::Closed) return;
        if (!engine.has_pending_sign_in()) {
          force = false;
          break;
        }
        if (engine.poll_sign_in(clock.unix_now())) {
          force = true;
          break;
        }
        if (!engine.has_pending_sign_in()) {
          force = false;
          break;
        }
        const auto t = clock.now();
        if ((debounce && *debounce <= t) || deadline <= t) {
          force = false;
          break;
        }
        continue;
      }

      enum class Next { Tick, ForcedTick, Wait, End };
      const Next next = std::visit(
          [&](auto& c) -> Next {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Command::SyncNow>) {
              return Next::ForcedTick;
            } else if constexpr (std::is_same_v<C, Command::SignIn>) {
              // Nobody waiting for the reply any more is fine: the sign-in
              // stays pending and is polled as usual.
              c.reply.send(engine.start_sign_in());
              return Next::Tick;
            } else if constexpr (std::is_same_v<C, Command::SignOut>) {
              engine.sign_out(clock.unix_now());
              return Next::Tick;
            } else if constexpr (std::is_same_v<C, Command::SetShare>) {
              engine.set_share(c.value);
              return Next::Tick;
            } else if constexpr (std::is_same_v<C, Command::SetStaging>) {
              return Next::Tick;
            } else if constexpr (std::is_same_v<C, Command::SetAutoUpdate>) {
              engine.set_auto_update(c.value);
              return Next::Tick;
            } else if constexpr (std::is_same_v<C, Command::AddPath>) {
              engine.add_path(c.path);
              return Next::Tick;
            } else if constexpr (std::is_same_v<C, Command::RemovePath>) {
              engine.remove_path(c.path);
              return Next::Tick;
            } else if constexpr (std::is_same_v<C, Command::FileChanged>) {
              debounce = clock.now() + kDebounce;
              return Next::Wait;
            } else {
              static_assert(std::is_same_v<C, Command::Quit>);
              return Next::End;
            }
          },
          received->message);
      if (next == Next::End) return;
      if (next == Next::Wait) continue;
      force = next == Next::ForcedTick;
      break;
    }
  }
}

}  // namespace tallowmarch::sync
