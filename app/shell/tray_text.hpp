#pragma once

#include <span>
#include <string>

#include <tallowmarch/status.hpp>

namespace tallowmarch::app {

// The tray icon's tooltip for a published Status: "{title}: {line}", where
// the line is the most pressing of the error, "not signed in", "game not
// found", the price count and "waiting for prices".
std::string tray_tooltip(const Status& status);

// Whether the program was started by its autostart entry: some argument, the
// program path included, is exactly "--hidden".
bool started_hidden(std::span<const std::string> args);

}  // namespace tallowmarch::app
