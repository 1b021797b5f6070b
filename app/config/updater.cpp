#include "config/updater.hpp"

#include "config/identity.hpp"

#ifndef TALLOWMARCH_UPDATE_ENDPOINT
#error "the build defines TALLOWMARCH_UPDATE_ENDPOINT (see app/CMakeLists.txt)"
#endif
#ifndef TALLOWMARCH_UPDATE_PUBKEY
#error "the build defines TALLOWMARCH_UPDATE_PUBKEY (see app/CMakeLists.txt)"
#endif

namespace tallowmarch::app {

UpdaterSettings updater_settings() {
  return UpdaterSettings{
      .endpoints = {TALLOWMARCH_UPDATE_ENDPOINT},
      .pubkey = TALLOWMARCH_UPDATE_PUBKEY,
      .require_signed_version = true,
      .platforms = {"linux-x86_64-bin", "linux-x86_64"},
  };
}

std::string updater_user_agent() {
  return "tallowmarch-updater/" + std::string(kVersion);
}

}  // namespace tallowmarch::app
