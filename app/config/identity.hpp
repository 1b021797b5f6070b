#pragma once

#include <string_view>

namespace tallowmarch::app {

// Who the program is. The identifier names the data folder, the
// single-instance guard and the autostart entry; it is a valid GApplication
// and D-Bus name.
inline constexpr std::string_view kProductName = "Tallowmarch";
// The version comes from the build (the top CMakeLists.txt).
inline constexpr std::string_view kVersion = TALLOWMARCH_VERSION;
inline constexpr std::string_view kApplicationId = "app.tallowmarch.Tallowmarch";
inline constexpr std::string_view kPackageName = "tallowmarch-app";
inline constexpr std::string_view kDescription = "Tallowmarch desktop app";

static_assert(kApplicationId.find('-') == std::string_view::npos,
              "a D-Bus name element may not hold a hyphen");

}  // namespace tallowmarch::app
