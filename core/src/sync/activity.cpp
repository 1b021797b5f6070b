/*
 * Keeps the player's activity list, newest first, dropping the oldest past kLimit, and logs each
 * entry; a warning is also logged at warn and kept as the current error.
 */
#include "sync/activity.hpp"

#include "log/log.hpp"

namespace tallowmarch::sync {

namespace {

auto logger() {
  static auto l = log::get("tallowmarch_core::sync");
  return l;
}

}  // namespace

void Activity::note(int64_t now, std::string text) {
  logger()->info("{}", text);
  entries_.push_front(ActivityEntry{std::move(text), now});
  while (entries_.size() > kLimit) entries_.pop_back();
}

void Activity::warn(int64_t now, std::string text) {
  logger()->warn("{}", text);
  note(now, text);
  error_ = std::move(text);
}

}  // namespace tallowmarch::sync
