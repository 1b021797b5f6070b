#pragma once

#include <string_view>

// The desktop program's log targets, one per module, as a log filter names
// them (TALLOWMARCH_LOG="info,tallowmarch_app_lib::updates=debug"). The texts
// stay those that filters already in use name.
namespace tallowmarch::app::log_target {

// The shell: start-up, window, page, bridge and tray.
inline constexpr std::string_view kShell = "tallowmarch_app_lib";
// The self-update: check, download and installation.
inline constexpr std::string_view kUpdates = "tallowmarch_app_lib::updates";

}  // namespace tallowmarch::app::log_target
