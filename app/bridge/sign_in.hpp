#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <tallowmarch/channel.hpp>
#include <tallowmarch/error.hpp>
#include <tallowmarch/status.hpp>

#include "bridge/services.hpp"
#include "bridge/shared.hpp"
#include "desktop/page_call.hpp"

namespace tallowmarch::app {

// How long sign_in waits for the worker to start a sign-in.
inline constexpr std::chrono::nanoseconds kSignInWait = std::chrono::seconds(120);

inline constexpr std::string_view kBusyText = "Tallowmarch is busy; try again in a moment";

// The worker's reply, or none when `wait` has passed or the channel closed
// without a reply.
std::optional<Result<SigningIn>> sign_in_blocking_wait(sync::Receiver<Result<SigningIn>>& replies,
                                                       std::chrono::nanoseconds wait = kSignInWait);

// Whether a sign-in page may be opened: any "https://" address, and plain
// http only to this machine (is_loopback_http). An address with a control
// character is refused.
bool sign_in_address_allowed(std::string_view url);

// The answer to the page once the wait has ended; opens the sign-in page when
// the worker replied with one that may be opened.
PageReply answer_sign_in(const std::optional<Result<SigningIn>>& reply, UrlOpener& opener);

// Asks the worker to start a device sign-in and answers `respond` from a
// thread of its own once the worker replied, the channel closed or `wait`
// passed. Returns at once. While one is in flight, a further call asks
// nothing and gets the same answer.
void sign_in(std::shared_ptr<const Shared> shared, std::shared_ptr<UrlOpener> opener,
             Responder respond, std::chrono::nanoseconds wait = kSignInWait);

}  // namespace tallowmarch::app
