/*
 * Lets page commands, the tray and the worker share one object: sender, Status, watcher and
 * sign-in waiters each have their own mutex, and the sync flag is an atomic.
 */
#include "bridge/shared.hpp"

namespace tallowmarch::app {

void Shared::send(Command command) const {
  std::lock_guard lock(sender_lock_);
  (void)sender_.send(std::move(command));
}

std::optional<Status> Shared::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

void Shared::set_status(Status status) {
  {
    std::lock_guard lock(status_lock_);
    status_ = std::move(status);
  }
  // A pass has ended: a pass asked for from now on is a new one.
  sync_asked_ = false;
  std::lock_guard lock(watch_lock_);
  // Runs under watch_lock_, which keeps a replaced watcher from running once watch_status returns;
  // the watcher must not call watch_status.
  if (on_status_) on_status_();
}

void Shared::watch_status(std::function<void()> on_change) {
  std::lock_guard lock(watch_lock_);
  on_status_ = std::move(on_change);
}

void Shared::request_sync() const {
  // exchange returns the previous value, so only the first ask since the last publish sends
  // SyncNow.
  if (sync_asked_.exchange(true)) return;
  send(Command{Command::SyncNow{}});
}

bool Shared::join_sign_in(
    std::function<void(std::expected<std::string, std::string>)> respond) const {
  std::lock_guard lock(sign_in_lock_);
  sign_in_waiters_.push_back(std::move(respond));
  return sign_in_waiters_.size() == 1;
}

void Shared::finish_sign_in(const std::expected<std::string, std::string>& reply) const {
  std::vector<std::function<void(std::expected<std::string, std::string>)>> waiters;
  {
    std::lock_guard lock(sign_in_lock_);
    // Responders run after the lock is released; a caller joining meanwhile starts a new sign-in.
    waiters.swap(sign_in_waiters_);
  }
  for (auto& respond : waiters) respond(reply);
}

}  // namespace tallowmarch::app
