#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tallowmarch::app {

// The program's mark, a candle flame over a bar, filled with #e8b64c on a
// 64 by 64 view box. The tray icon is this mark drawn without antialiasing
// (tools/make_tray_icon.py draws both from the same shapes).
inline constexpr std::string_view kMarkSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)"
    R"(<path fill="#e8b64c" d="M16 36H48V60H16ZM32 4L42 20L38 30H26L22 20Z"/></svg>)";

// The tray icon: the mark as a 64 by 64 RGBA PNG on a transparent ground.
std::span<const std::uint8_t> tray_icon_png();

}  // namespace tallowmarch::app
