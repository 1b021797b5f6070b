/*
 * Runs a poll function on its own thread and passes its single outcome back through a slot shared
 * with that thread. launch starts the thread. try_take is then called repeatedly, under the slot's
 * mutex, until the outcome arrives or the thread is known to have ended without one.
 */
#include <mutex>
#include <system_error>
#include <utility>

#include "signin/types.hpp"

namespace tallowmarch {

struct PendingSignIn::Slot {
  std::mutex mutex;
  std::optional<SignInOutcome> outcome;
  bool ended = false;
};

PendingSignIn::PendingSignIn(std::string c, std::string u)
    : code(std::move(c)), url(std::move(u)), slot_(std::make_shared<Slot>()) {}

std::expected<PendingSignIn, std::string> PendingSignIn::launch(std::string code, std::string url,
                                                                Poll poll) {
  PendingSignIn pending(std::move(code), std::move(url));
  try {
    pending.thread_ =
        std::jthread([slot = pending.slot_, poll = std::move(poll)](std::stop_token stop) {
          auto outcome = poll(stop);
          std::lock_guard lock(slot->mutex);
          slot->outcome = std::move(outcome);
          // ended is set even when poll returned no outcome, so try_take can tell "still waiting"
          // from "finished with nothing".
          slot->ended = true;
        });
  } catch (const std::system_error& e) {
    // When the thread cannot be created, the system error's text comes back instead of a
    // PendingSignIn.
    return std::unexpected(e.what());
  }
  return pending;
}

std::expected<SignInOutcome, PendingSignIn::NoOutcome> PendingSignIn::try_take() {
  // Without a slot there is nothing to wait for, so the result is Ended.
  if (!slot_) return std::unexpected(NoOutcome::Ended);
  std::lock_guard lock(slot_->mutex);
  // The outcome is handed out once; later calls see ended and report Ended.
  if (slot_->outcome) return *std::exchange(slot_->outcome, std::nullopt);
  return std::unexpected(slot_->ended ? NoOutcome::Ended : NoOutcome::Waiting);
}

}  // namespace tallowmarch
