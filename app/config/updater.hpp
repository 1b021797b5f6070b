#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/version.hpp"

namespace tallowmarch::app {

// What the updater is made with. The endpoint and the key are fixed when the
// program is built (the CMake cache variables TALLOWMARCH_UPDATE_ENDPOINT and
// TALLOWMARCH_UPDATE_PUBKEY); test programs put their own in place of them.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order
  // The base64 of the publisher's minisign public-key file; empty when the
  // build was made without one, and then no update is ever accepted.
  std::string pubkey;
  // The signature's trusted comment must name the announced version.
  bool require_signed_version = true;
  // The manifest's `platforms` keys of this build, in the order looked up.
  std::vector<std::string> platforms;
  // Only a newer release than this one is offered.
  SemVer running_version;
  std::string user_agent;
  // Admits plain http to the loopback, for tests against the fake network
  // only: the program never sets it.
  bool allow_loopback_http = false;
};

// This build's own settings; the error is why the running version could not
// be read.
std::expected<UpdaterSettings, std::string> updater_settings();

// Names the updater and its version in its requests.
std::string updater_user_agent();

}  // namespace tallowmarch::app
