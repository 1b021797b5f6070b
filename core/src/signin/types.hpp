#pragma once

#include <string>

#include <tallowmarch/channel.hpp>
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

// A running device sign-in.
struct PendingSignIn {
  sync::Receiver<SignInOutcome> receiver;
  std::string code;
  std::string url;
};

}  // namespace tallowmarch
