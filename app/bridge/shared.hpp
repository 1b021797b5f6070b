#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tallowmarch/channel.hpp>
#include <tallowmarch/command.hpp>
#include <tallowmarch/status.hpp>

namespace tallowmarch::app {

// What the page commands, the tray and the worker share: the way to the
// worker and the latest Status it published. Every member may be used from
// any thread.
//
// One mutex guards the sender, another the Status. Nothing done while
// holding either can leave it half changed, and a guard releases it when a
// holder throws, so no caller has to recover from a broken lock.
class Shared {
 public:
  explicit Shared(sync::Sender<Command> sender) : sender_(std::move(sender)) {}

  // Queues the command for the worker. Once the worker has ended the command
  // is dropped without a message; a dropped Command::SignIn closes its reply
  // channel at once.
  void send(Command command) const;

  // Asks the worker for a forced pass, unless one asked for already has not
  // ended: until the next publish, further asks are that same pass.
  void request_sync() const;

  // One device sign-in is asked for at a time: the first caller (true) asks
  // the worker and answers everyone with `finish_sign_in`; later callers
  // (false) only wait for that answer.
  bool join_sign_in(std::function<void(std::expected<std::string, std::string>)> respond) const;
  void finish_sign_in(const std::expected<std::string, std::string>& reply) const;

  // The latest published Status; none before the first publish. Copied out
  // so that the caller writes it without holding the lock.
  std::optional<Status> status() const;
  void set_status(Status status);
  // `on_change` runs after every set_status, on the publishing thread; one
  // watcher at a time, replaced by the next call. Once a call has returned,
  // the watcher it replaced neither runs nor will.
  void watch_status(std::function<void()> on_change);

 private:
  mutable std::mutex sender_lock_;
  sync::Sender<Command> sender_;
  mutable std::mutex status_lock_;
  std::optional<Status> status_;
  std::mutex watch_lock_;
  std::function<void()> on_status_;
  mutable std::atomic<bool> sync_asked_ = false;
  mutable std::mutex sign_in_lock_;
  mutable std::vector<std::function<void(std::expected<std::string, std::string>)>>
      sign_in_waiters_;
};

}  // namespace tallowmarch::app
