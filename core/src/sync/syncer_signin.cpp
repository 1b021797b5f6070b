// Placeholder until the device sign-in lands.
#include "sync/syncer.hpp"

namespace tallowmarch {
Result<SigningIn> Syncer::start_sign_in() {
  return std::unexpected(CoreError::Message("Signing in isn't available in this build."));
}
bool Syncer::poll_sign_in(int64_t) {
  return false;
}
std::optional<std::string> Syncer::ingest_token(int64_t) {
  return std::nullopt;
}
void Syncer::sign_out(int64_t) {}
}  // namespace tallowmarch
