#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <tallowmarch/status.hpp>

namespace tallowmarch {

// The one message of the sign-in poll thread.
struct SignInOutcome {
  enum class Kind { Token, Refused, TimedOut, Failed };
  Kind kind;
  std::string text;  // Token: the access token; Failed: the description

  static SignInOutcome Token(std::string t) { return {Kind::Token, std::move(t)}; }
  static SignInOutcome Refused() { return {Kind::Refused, {}}; }
  static SignInOutcome TimedOut() { return {Kind::TimedOut, {}}; }
  static SignInOutcome Failed(std::string t) { return {Kind::Failed, std::move(t)}; }
};

// A running device sign-in and the thread that polls for its outcome. Dropping
// or replacing it stops the poll and waits for the thread to end.
class PendingSignIn {
 public:
  // Why there is no outcome to take: the poll goes on, or it ended without one.
  enum class NoOutcome { Waiting, Ended };
  // The poll: its outcome, or none once `stop` is requested.
  using Poll = std::function<std::optional<SignInOutcome>(std::stop_token stop)>;

  // Runs `poll` on a thread of its own; the error is why no thread started.
  static std::expected<PendingSignIn, std::string> launch(std::string code, std::string url,
                                                          Poll poll);

  // The outcome, handed out once, without waiting for it.
  std::expected<SignInOutcome, NoOutcome> try_take();

  std::string code;
  std::string url;

 private:
  struct Slot;
  PendingSignIn(std::string code, std::string url);

  std::shared_ptr<Slot> slot_;
  std::jthread thread_;  // last, so that it is stopped and joined first
};

}  // namespace tallowmarch
