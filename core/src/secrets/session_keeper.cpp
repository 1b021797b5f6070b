#include "secrets/session_keeper.hpp"

#include <utility>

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

void SessionKeeper::load(State& state, const std::filesystem::path& data_dir) {
  std::optional<std::string> from_file = std::exchange(state.file_session, std::nullopt);
  if (auto stored = load_session(*store_, data_dir); !stored) {
    warn_unavailable(stored.error());
    in_file_ = true;
    state.session = from_file;
  } else {
    state.session = from_file ? from_file : *stored;
    stored_.emplace(*stored);
  }

  if (from_file && !in_file_) {
    if (auto saved = save(state, data_dir); !saved) {
      logger()->warn("couldn't move the site session out of state.json: {}",
                     saved.error().display());
    }
  }
}

Result<void> SessionKeeper::save(State& state, const std::filesystem::path& data_dir) {
  if (!in_file_ && (!stored_ || *stored_ != state.session)) {
    if (auto stored = store_session(*store_, data_dir, state.session); stored) {
      stored_.emplace(state.session);
    } else {
      warn_unavailable(stored.error());
      in_file_ = true;
    }
  }
  state.file_session = in_file_ ? state.session : std::nullopt;
  return file_.save(state, data_dir);
}

}  // namespace tallowmarch::secrets
