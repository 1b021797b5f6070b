#pragma once

#include <cstdint>
#include <span>

namespace tallowmarch::app {

// The tray icon: the program's mark (app/icons/mark.svg) as a 64 by 64 RGBA
// PNG on a transparent ground, drawn without antialiasing.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace tallowmarch::app
