#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::app {

// The updater's settings, fixed when the program is built (the CMake cache
// variables TALLOWMARCH_UPDATE_ENDPOINT and TALLOWMARCH_UPDATE_PUBKEY).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // The base64 of the publisher's minisign public-key file; empty when the
  // build was made without one, and then no update is ever accepted.
  std::string pubkey;
  // The signature's trusted comment must name the announced version.
  bool require_signed_version = true;
  // The manifest's `platforms` keys of this build, in the order looked up.
  std::vector<std::string> platforms;
};

UpdaterSettings updater_settings();

// Names the updater and its version in its requests.
std::string updater_user_agent();

}  // namespace tallowmarch::app
