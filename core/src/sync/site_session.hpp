#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tallowmarch/error.hpp>

#include "signin/types.hpp"
#include "sync/engine_core.hpp"

namespace tallowmarch::sync {

// The player's place on the site: the running device sign-in, the session
// kept in the state, and the ingest token exchanged for it.
class SiteSession {
 public:
  // Asks the site for a device code; a sign-in still pending is dropped.
  Result<SigningIn> start_sign_in(EngineCore& core);
  // Takes the outcome of the pending sign-in when it has come; true exactly
  // when the player has just signed in.
  bool poll_sign_in(EngineCore& core, int64_t now);
  // The ingest token, reused for 30 minutes; nothing when signed out or
  // when the site cannot give one.
  std::optional<std::string> ingest_token(EngineCore& core, int64_t now);
  // The ingest service refused the token: the next use fetches a new one.
  void forget_ingest_token() { ingest_token_.reset(); }
  void sign_out(EngineCore& core, int64_t now);

  const std::optional<PendingSignIn>& pending() const { return signing_in_; }

 private:
  std::optional<PendingSignIn> signing_in_;
  std::optional<std::string> ingest_token_;
  int64_t ingest_token_at_ = 0;
};

}  // namespace tallowmarch::sync
