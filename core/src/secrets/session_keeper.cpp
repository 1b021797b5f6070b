#include "secrets/session_keeper.hpp"

#include <utility>

#include <sodium.h>

#include "log/log.hpp"
#include "secrets/secrets.hpp"

namespace tallowmarch::secrets {

namespace {

// The state module's target: these lines belong to loading and saving the
// state.
auto logger() {
  static auto l = log::get("tallowmarch_core::state");
  return l;
}

void warn_unavailable(const std::string& error) {
  logger()->warn("credential store unavailable ({}); keeping the site session in state.json",
                 error);
}

}  // namespace

std::string session_digest(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

void SessionKeeper::load(State& state, const std::filesystem::path& data_dir) {
  std::optional<std::string> from_file = std::exchange(state.file_session, std::nullopt);
  if (auto stored = load_session(*store_, data_dir); !stored) {
    warn_unavailable(stored.error());
    in_file_ = true;
    state.session = from_file;
  } else {
    // A session signed out while the store could not delete it is never
    // used again; the next save deletes it.
    const bool revoked = *stored && state.revoked_session &&
                         (*state.revoked_session == kAnyStoredSession ||
                          *state.revoked_session == session_digest(**stored));
    state.session = from_file ? from_file : revoked ? std::nullopt : *stored;
    stored_.emplace(*stored);
  }
  last_session_ = state.session;

  if (from_file && !in_file_) {
    if (auto saved = save(state, data_dir); !saved) {
      logger()->warn("couldn't move the site session out of state.json: {}",
                     saved.error().display());
    }
  }
}

void SessionKeeper::save_store(State& state, const std::filesystem::path& data_dir) {
  // Signed out (or refused) while the store could not be read: whatever it
  // holds may be that session, or the one before it, and is never used.
  if (in_file_ && !stored_ && last_session_ && !state.session) {
    state.revoked_session = std::string(kAnyStoredSession);
  }
  last_session_ = state.session;
  if (!in_file_ && (!stored_ || *stored_ != state.session)) {
    if (auto stored = store_session(*store_, data_dir, state.session); stored) {
      stored_.emplace(state.session);
    } else {
      warn_unavailable(stored.error());
      in_file_ = true;
      // The store still holds a session the player is done with (signed out,
      // refused, or replaced): remembered until the store lets it go.
      if (stored_ && *stored_) state.revoked_session = session_digest(**stored_);
    }
  }
  if (!in_file_ && stored_ && state.revoked_session &&
      (!*stored_ || session_digest(**stored_) != *state.revoked_session)) {
    state.revoked_session.reset();
  }
}

Result<void> SessionKeeper::save(State& state, const std::filesystem::path& data_dir) {
  save_store(state, data_dir);
  state.file_session = in_file_ ? state.session : std::nullopt;
  return file_.save(state, data_dir);
}

}  // namespace tallowmarch::secrets
