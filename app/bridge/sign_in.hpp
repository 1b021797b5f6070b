#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <tallowmarch/channel.hpp>
#include <tallowmarch/error.hpp>
#include <tallowmarch/status.hpp>

#include "bridge/page_call.hpp"
#include "bridge/services.hpp"
#include "bridge/shared.hpp"
#include "shell/shell.hpp"

namespace tallowmarch::app {

// How long sign_in waits for the worker to start a sign-in.
inline constexpr std::chrono::nanoseconds kSignInWait = std::chrono::seconds(120);

// How often the event loop looks for the worker's reply while sign_in waits:
// often enough that the browser opens without a noticeable delay.
inline constexpr std::chrono::milliseconds kSignInPoll = std::chrono::milliseconds(50);

inline constexpr std::string_view kBusyText = "Tallowmarch is busy; try again in a moment";

// What the wait for the worker ended with: its reply, or none when the wait
// passed or the channel closed without a reply.
using SignInReply = std::optional<Result<SigningIn>>;

// One look at the reply channel, at `now`: how the wait ended, or nothing
// while it goes on (no reply yet, the channel open, `deadline` not reached).
std::optional<SignInReply> look_for_sign_in_reply(sync::Receiver<Result<SigningIn>>& replies,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::chrono::steady_clock::time_point now);

// Whether a sign-in page may be opened: any "https://" address, and plain
// http only to this machine (is_loopback_http). An address with a control
// character is refused.
bool sign_in_address_allowed(std::string_view url);

// The answer to the page once the wait has ended; opens the sign-in page when
// the worker replied with one that may be opened.
PageReply answer_sign_in(const SignInReply& reply, UrlOpener& opener);

// Asks the worker to start a device sign-in and returns at once. A timer on
// `loop` looks for the reply until it comes, the channel closes or `wait`
// passes, and answers `respond` then, on the event-loop thread; no thread is
// started for it. While one is in flight, a further call asks nothing and
// gets the same answer.
void sign_in(std::shared_ptr<const Shared> shared, std::shared_ptr<UrlOpener> opener,
             EventLoop& loop, Responder respond, std::chrono::nanoseconds wait = kSignInWait);

}  // namespace tallowmarch::app
