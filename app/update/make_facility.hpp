#pragma once

#include <memory>

#include "update/facility.hpp"

namespace tallowmarch::app {

// The updater this build of the program uses.
std::shared_ptr<UpdaterFacility> make_updater_facility();

}  // namespace tallowmarch::app
