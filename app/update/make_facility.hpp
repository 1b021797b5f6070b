#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "update/facility.hpp"
#include "update/http_updater.hpp"

namespace tallowmarch::app {

// Where the updater's settings come from: the build's own, unless a test
// program put others in their place before `run`.
using UpdaterSettingsSource = std::function<std::expected<UpdaterSettings, std::string>()>;
void install_updater_settings(UpdaterSettingsSource source);

// The updater this build of the program uses, handing verified packages to
// `installer`. Settings that cannot be made give an updater that refuses
// every check with the reason.
std::shared_ptr<UpdaterFacility> make_updater_facility(std::shared_ptr<PackageInstaller> installer);

}  // namespace tallowmarch::app
