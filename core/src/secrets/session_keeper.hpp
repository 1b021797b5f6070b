#pragma once

// Where the site session of a data folder is kept: in the credential store,
// and in state.json only while the store fails. Once the store has failed,
// the session stays in state.json until the process ends.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tallowmarch/error.hpp>

#include "platform/credential_store.hpp"
#include "state/state.hpp"
#include "state/state_file.hpp"

namespace tallowmarch::secrets {

// The digest that `State::revoked_session` holds for a token: SHA-256 in
// lower-case hexadecimal, so that state.json never holds the token itself.
std::string session_digest(std::string_view token);

// What `State::revoked_session` holds for whatever session the store holds:
// a session was signed out while the store could not be read, so what it
// holds is not known. No digest has this form.
inline constexpr std::string_view kAnyStoredSession = "any";

class SessionKeeper {
 public:
  explicit SessionKeeper(std::shared_ptr<platform::CredentialStore> store)
      : store_(std::move(store)) {}

  // Right after State::load: reads the store and sets `state.session` to the
  // session of state.json (`state.file_session`, which it clears) or else
  // the stored one. A session found in the file is moved into the store at
  // once (state.json is saved without it). Never fails: problems are logged.
  void load(State& state, const std::filesystem::path& data_dir);

  // In place of State::save: writes the store when the session changed since
  // it was last read or written, puts the session in `state.file_session`
  // when it is kept in the file, then saves state.json unless it already
  // holds those bytes (see state::StateFile).
  Result<void> save(State& state, const std::filesystem::path& data_dir);
  // Only the credential-store part of `save`, for while state.json must not
  // be written.
  void save_store(State& state, const std::filesystem::path& data_dir);

  // True once the store has failed.
  bool session_in_file() const { return in_file_; }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  // What the store is known to hold: nothing until it was read or written.
  std::optional<std::optional<std::string>> stored_;
  bool in_file_ = false;
  // The session as the last load or save left it.
  std::optional<std::string> last_session_;
  state::StateFile file_;
};

}  // namespace tallowmarch::secrets
