// The engine's side of device sign-in: starting it, collecting the poll
// thread's outcome, the ingest-token cache and sign-out.

#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "signin/signin.hpp"
#include "sync/syncer.hpp"

namespace tallowmarch {

namespace {
// For thirty minutes, the cached ingest token is returned without asking the site.
constexpr int64_t kIngestTokenReuse = 1800;  // seconds
const std::string kLogTarget = "tallowmarch_core::sync";
}  // namespace

// On failure this returns early, so an earlier pending sign-in, if any, is kept.
Result<SigningIn> Syncer::start_sign_in() {
  auto pending = signin::start(api.agent(), api.site(), signin::kPollLimit);
  if (!pending) return std::unexpected(std::move(pending.error()));
  SigningIn reply{pending->code, pending->url};
  // A sign-in still pending is stopped here, its thread joined.
  signing_in = std::move(*pending);
  return reply;
}

bool Syncer::poll_sign_in(int64_t now) {
  if (!signing_in) return false;
  auto message = signing_in->try_take();
  // Waiting means there is no outcome yet. Any other missing outcome becomes a failure with the
  // text "sign-in stopped".
  if (!message && message.error() == PendingSignIn::NoOutcome::Waiting) return false;
  SignInOutcome outcome = message ? std::move(*message) : SignInOutcome::Failed("sign-in stopped");
  // Cleared first, so each outcome is taken once and later polls return false until a new sign-in
  // starts.
  signing_in.reset();

  switch (outcome.kind) {
    case SignInOutcome::Kind::Refused:
      note(now, "Sign-in refused on the site");
      return false;
    case SignInOutcome::Kind::TimedOut:
      note(now, "Sign-in timed out; try again");
      return false;
    case SignInOutcome::Kind::Failed:
      warn(now, fmt::format("Couldn't sign in: {}", outcome.text));
      return false;
    case SignInOutcome::Kind::Token:
      break;
  }

  // A failed name lookup is only logged; the session is kept with no account.
  auto name = api.get_session(outcome.text);
  if (!name) log::get(kLogTarget)->warn("account name: {}", name.error().display());
  state.session = std::move(outcome.text);
  state.account = name ? std::move(*name) : std::nullopt;
  // A token from an earlier session must not be used with the new one.
  ingest_token_value.reset();
  error.reset();
  note(now, state.account ? fmt::format("Signed in as {}", *state.account) : "Signed in");
  // The state is saved at once, so the new session is written even if no pass follows; a failed
  // save becomes a warning.
  if (auto saved = state.save(data_dir); !saved) {
    warn(now, fmt::format("Couldn't save settings: {}", saved.error().display()));
  }
  return true;
}

std::optional<std::string> Syncer::ingest_token(int64_t now) {
  if (!state.session) return std::nullopt;
  // This is plain subtraction: if the clock went back, the age is negative and the cached token is
  // reused.
  if (ingest_token_value && now - ingest_token_at < kIngestTokenReuse) return ingest_token_value;

  auto token = api.token(*state.session);
  if (!token) {
    // The cached token, too old to use, stays until replaced or cleared.
    warn(now, fmt::format("Couldn't reach {}: {}", api.site(), token.error().display()));
    return std::nullopt;
  }
  // The site answered without a token, so the local session, account and cache are all dropped.
  if (!*token) {
    state.session.reset();
    state.account.reset();
    ingest_token_value.reset();
    warn(now,
         "Signed out of the Tallowmarch network. Sign in again to share scans and get prices.");
    return std::nullopt;
  }
  ingest_token_value = std::move(**token);
  ingest_token_at = now;
  return ingest_token_value;
}

void Syncer::sign_out(int64_t now) {
  // The session is cleared before the site call, so a failed remote sign-out still leaves the
  // player signed out here; that failure is only logged.
  if (auto session = std::exchange(state.session, std::nullopt)) {
    if (auto r = api.sign_out(*session); !r) {
      log::get(kLogTarget)
          ->warn("couldn't end the session on {}: {}", api.site(), r.error().display());
    }
  }
  state.account.reset();
  ingest_token_value.reset();
  signing_in.reset();
  note(now, "Signed out");
}

}  // namespace tallowmarch
