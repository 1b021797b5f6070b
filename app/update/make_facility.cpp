/*
 * Builds the updater the program uses. Settings come from a source installed with
 * install_updater_settings when there is one, otherwise from updater_settings(). If the settings
 * fail, the result is a RefusingUpdater that returns that reason from every call; otherwise it is
 * an HttpUpdater with the given installer.
 */
#include "update/make_facility.hpp"

#include <string>

namespace tallowmarch::app {
namespace {

// An updater that refuses everything, with the reason it has no settings.
class RefusingUpdater final : public UpdaterFacility {
 public:
  explicit RefusingUpdater(std::string why) : why_(std::move(why)) {}

  // stop() is not overridden, so it keeps the base class's no-op; there is nothing in flight to
  // stop.
  std::expected<std::optional<Release>, std::string> check() override { return refusal(); }
  std::expected<std::vector<std::uint8_t>, std::string> download(const Release&,
                                                                 const ChunkCallback&) override {
    return refusal();
  }
  std::expected<void, std::string> verify(const Release&, std::span<const std::uint8_t>) override {
    return refusal();
  }
  std::expected<void, std::string> can_install() override { return refusal(); }
  std::expected<void, std::string> check_package(std::span<const std::uint8_t>) override {
    return refusal();
  }
  std::expected<void, std::string> install(const Release&, std::span<const std::uint8_t>) override {
    return refusal();
  }

 private:
  // std::unexpected<std::string> converts to each method's expected type, so one helper serves
  // them all.
  std::unexpected<std::string> refusal() const { return std::unexpected(why_); }

  std::string why_;
};

// A function-local static starts out as an empty source, which tests false at make time.
UpdaterSettingsSource& settings_source() {
  static UpdaterSettingsSource source;
  return source;
}

}  // namespace

void install_updater_settings(UpdaterSettingsSource source) {
  // This affects only facilities made afterwards; existing ones keep the settings they were built
  // with.
  settings_source() = std::move(source);
}

std::shared_ptr<UpdaterFacility> make_updater_facility(
    std::shared_ptr<PackageInstaller> installer) {
  auto settings = settings_source() ? settings_source()() : updater_settings();
  if (!settings) return std::make_shared<RefusingUpdater>(settings.error());
  return std::make_shared<HttpUpdater>(*std::move(settings), std::move(installer));
}

}  // namespace tallowmarch::app
