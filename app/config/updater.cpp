/*
 * Assembles the updater's settings from the endpoint and key fixed at build time and from the
 * parsed running version; a build without either macro stops at the #error lines.
 */
#include "config/updater.hpp"

#include "config/identity.hpp"

#ifndef TALLOWMARCH_UPDATE_ENDPOINT
#error "the build defines TALLOWMARCH_UPDATE_ENDPOINT (see app/CMakeLists.txt)"
#endif
#ifndef TALLOWMARCH_UPDATE_PUBKEY
#error "the build defines TALLOWMARCH_UPDATE_PUBKEY (see app/CMakeLists.txt)"
#endif

namespace tallowmarch::app {

std::expected<UpdaterSettings, std::string> updater_settings() {
  auto running = running_version();
  // Without a parsable kVersion there are no settings at all; the error is the version error's
  // display text.
  if (!running) return std::unexpected(running.error().display());
  return UpdaterSettings{
      .endpoints = {TALLOWMARCH_UPDATE_ENDPOINT},
      .pubkey = TALLOWMARCH_UPDATE_PUBKEY,
      .require_signed_version = true,
      .platforms = {"linux-x86_64-bin", "linux-x86_64"},
      .running_version = std::move(*running),
      .user_agent = updater_user_agent(),
      .allow_loopback_http = false,
  };
}

std::string updater_user_agent() {
  // Uses the raw kVersion text, so it needs no parse and cannot fail.
  return "tallowmarch-updater/" + std::string(kVersion);
}

}  // namespace tallowmarch::app
