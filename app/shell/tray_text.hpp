#pragma once

#include <string>

#include <tallowmarch/status.hpp>

namespace tallowmarch::app {

// The tray icon's tooltip for a published Status: "{title}: {line}", where
// the line is the most pressing of the error, "not signed in", "game not
// found", the price count and "waiting for prices".
std::string tray_tooltip(const Status& status);

}  // namespace tallowmarch::app
