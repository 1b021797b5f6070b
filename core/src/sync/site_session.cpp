// Device sign-in, the site session and the ingest token.

#include "sync/site_session.hpp"

#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "signin/signin.hpp"

namespace tallowmarch::sync {

namespace {

// For thirty minutes, ingest_token hands back the cached token without asking the site.
constexpr int64_t kIngestTokenReuse = 1800;  // seconds

auto logger() {
  static auto l = log::get("tallowmarch_core::sync");
  return l;
}

}  // namespace

// On failure this returns before the assignment, so an earlier pending sign-in stays in place. On
// success the code and address are copied out before the pending sign-in is moved away.
Result<SigningIn> SiteSession::start_sign_in(EngineCore& core) {
  auto pending = signin::start(core.api.agent(), core.api.site(), signin::kPollLimit);
  if (!pending) return std::unexpected(std::move(pending.error()));
  SigningIn reply{pending->code, pending->url};
  // A sign-in still pending is stopped here, its thread joined.
  signing_in_ = std::move(*pending);
  return reply;
}

bool SiteSession::poll_sign_in(EngineCore& core, int64_t now) {
  if (!signing_in_) return false;
  auto message = signing_in_->try_take();
  // Waiting means the poll thread has no outcome yet. Any other missing outcome is handled as a
  // failure with the text "sign-in stopped".
  if (!message && message.error() == PendingSignIn::NoOutcome::Waiting) return false;
  SignInOutcome outcome = message ? std::move(*message) : SignInOutcome::Failed("sign-in stopped");
  // Cleared before the outcome is handled, so each outcome is taken once; later polls return false
  // until a new sign-in starts.
  signing_in_.reset();

  Activity& activity = core.activity;
  switch (outcome.kind) {
    case SignInOutcome::Kind::Refused:
      activity.note(now, "Sign-in refused on the site");
      return false;
    case SignInOutcome::Kind::TimedOut:
      activity.note(now, "Sign-in timed out; try again");
      return false;
    case SignInOutcome::Kind::Failed:
      activity.warn(now, fmt::format("Couldn't sign in: {}", outcome.text));
      return false;
    case SignInOutcome::Kind::Token:
      break;
  }

  State& state = core.state;
  // The account name is only for display. If the lookup fails, the session is still kept, with no
  // account.
  auto name = core.api.get_session(outcome.text);
  if (!name) logger()->warn("account name: {}", name.error().display());
  state.session = std::move(outcome.text);
  state.account = name ? std::move(*name) : std::nullopt;
  // A token fetched for an earlier session must not be reused for the new one.
  ingest_token_.reset();
  activity.clear_error();
  activity.note(now, state.account ? fmt::format("Signed in as {}", *state.account) : "Signed in");
  core.save(now);
  return true;
}

std::optional<std::string> SiteSession::ingest_token(EngineCore& core, int64_t now) {
  State& state = core.state;
  if (!state.session) return std::nullopt;
  // A clock that went back gives a negative age, so the cached token is still returned.
  if (ingest_token_ && seconds_between(now, ingest_token_at_) < kIngestTokenReuse) {
    return ingest_token_;
  }

  auto token = core.api.token(*state.session);
  if (!token) {
    // The cached token, too old to use, stays until replaced or cleared.
    core.activity.warn(
        now, fmt::format("Couldn't reach {}: {}", core.api.site(), token.error().display()));
    return std::nullopt;
  }
  // The site answered without a token, which is handled as a lost session: the session, the
  // account and the cache are all cleared.
  if (!*token) {
    state.session.reset();
    state.account.reset();
    ingest_token_.reset();
    core.activity.warn(
        now, "Signed out of the Tallowmarch network. Sign in again to share scans and get prices.");
    return std::nullopt;
  }
  ingest_token_ = std::move(**token);
  ingest_token_at_ = now;
  return ingest_token_;
}

void SiteSession::sign_out(EngineCore& core, int64_t now) {
  State& state = core.state;
  // std::exchange clears the stored session first, so the local sign-out stands even when the site
  // call fails. That failure is only logged.
  if (auto session = std::exchange(state.session, std::nullopt)) {
    if (auto r = core.api.sign_out(*session); !r) {
      logger()->warn("couldn't end the session on {}: {}", core.api.site(), r.error().display());
    }
  }
  state.account.reset();
  ingest_token_.reset();
  // Resetting signing_in_ also drops any sign-in still in progress.
  signing_in_.reset();
  core.activity.note(now, "Signed out");
}

}  // namespace tallowmarch::sync
