#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <tallowmarch/http.hpp>

#include "config/updater.hpp"
#include "update/facility.hpp"

namespace tallowmarch::app {

inline constexpr std::size_t kManifestLimit = std::size_t{1} << 20;
inline constexpr std::size_t kPackageLimit = std::size_t{512} << 20;

// The updater over HTTPS (the program's HTTP client) with minisign signatures
// (libsodium).
class HttpUpdater final : public UpdaterFacility {
 public:
  // `installer` receives the verified package; none: install fails.
  HttpUpdater(UpdaterSettings settings, std::shared_ptr<PackageInstaller> installer);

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
  void stop() override;

 private:
  UpdaterSettings settings_;
  std::shared_ptr<PackageInstaller> installer_;
  http::Agent manifest_agent_;
  http::Agent package_agent_;
  std::stop_source stop_;
};

}  // namespace tallowmarch::app
