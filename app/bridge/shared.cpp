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
  std::lock_guard lock(status_lock_);
  status_ = std::move(status);
}

}  // namespace tallowmarch::app
