// Placeholder until the credential store lands.
#include "secrets/secrets.hpp"

namespace tallowmarch::secrets {
void init_store() {}
std::expected<std::optional<std::string>, std::string> load_session(const std::filesystem::path&) {
  return std::unexpected(std::string("no credential store"));
}
std::expected<void, std::string> store_session(const std::filesystem::path&,
                                               const std::optional<std::string>&) {
  return std::unexpected(std::string("no credential store"));
}
}  // namespace tallowmarch::secrets
