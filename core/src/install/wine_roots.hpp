#pragma once

#include <filesystem>
#include <optional>

// On Linux the game runs inside a Wine prefix. Its drive letters are the links
// in <prefix>/dosdevices/ ("c:", "d:", ...) and its C: drive is
// <prefix>/drive_c, so the Windows roots are looked for there.
namespace tallowmarch::install {

// $WINEPREFIX when set and not empty, else $HOME/.wine; nothing when neither
// variable is usable.
std::optional<std::filesystem::path> wine_prefix();

}  // namespace tallowmarch::install
