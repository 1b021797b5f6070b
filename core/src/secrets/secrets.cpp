/*
 * Maps a data folder to its credential-store entry and reads, writes or erases the site session
 * token there. The entry is keyed by the folder's path as text, and its label adds a full stop and
 * the service name.
 */
#include "secrets/secrets.hpp"

#include "util/paths.hpp"

namespace tallowmarch::secrets {

std::string user_name(const std::filesystem::path& data_dir) {
  return util::lossy_text(data_dir);
}

std::string target_name(const std::filesystem::path& data_dir) {
  return user_name(data_dir) + "." + platform::kCredentialService;
}

std::expected<std::optional<std::string>, std::string> load_session(
    platform::CredentialStore& store, const std::filesystem::path& data_dir) {
  return store.read(user_name(data_dir));
}

std::expected<void, std::string> store_session(platform::CredentialStore& store,
                                               const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& token) {
  // A present token is written under the user name with its label. An absent token erases the
  // entry instead.
  if (token) return store.write(user_name(data_dir), target_name(data_dir), *token);
  return store.erase(user_name(data_dir));
}

}  // namespace tallowmarch::secrets
