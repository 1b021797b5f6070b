#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "config/version.hpp"
#include "update/facility.hpp"

namespace tallowmarch::app {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order
  std::string public_key;              // base64 of a minisign public-key file; empty: none
  bool require_signed_version = true;
  std::vector<std::string> platform_keys;  // looked up in this order
  SemVer running_version;
  std::string user_agent;
  // Admits plain http to 127.0.0.1 and localhost, for tests against the fake
  // network only: the program never sets it.
  bool allow_loopback_http = false;
  // Receives the verified package; none: install fails.
  std::shared_ptr<PackageInstaller> installer;
};

// The build's own settings (config/updater.hpp) and running version.
std::expected<UpdaterConfig, std::string> configured_updater(
    std::shared_ptr<PackageInstaller> installer);

inline constexpr std::size_t kManifestLimit = std::size_t{1} << 20;
inline constexpr std::size_t kPackageLimit = std::size_t{512} << 20;

// The updater over HTTPS (libcurl) with minisign signatures (libsodium).
class HttpUpdater final : public UpdaterFacility {
 public:
  explicit HttpUpdater(UpdaterConfig config);

  std::expected<std::optional<Release>, std::string> check() override;
  std::expected<std::vector<std::uint8_t>, std::string> download(
      const Release& release, const ChunkCallback& on_chunk) override;
  std::expected<void, std::string> verify(const Release& release,
                                          std::span<const std::uint8_t> package) override;
  std::expected<void, std::string> can_install() override;
  std::expected<void, std::string> check_package(std::span<const std::uint8_t> package) override;
  // Verifies the package again before the installer gets it.
  std::expected<void, std::string> install(const Release& release,
                                           std::span<const std::uint8_t> package) override;

 private:
  UpdaterConfig config_;
};

}  // namespace tallowmarch::app
