#pragma once

// The fixed folders that may hold the game's flavour folders.
//
// On Windows they are the Program Files folders the environment names and the
// top level and Games folder of the drives C: to F:. On Linux the game runs
// inside a Wine prefix. Its drive letters are the links in
// <prefix>/dosdevices/ ("c:", "d:", ...) and its C: drive is
// <prefix>/drive_c, so the Windows roots are looked for there.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallowmarch::platform {

// The value of an environment variable, in the platform's form unchanged
// (it need not be valid text); nothing when it is not set.
using EnvironmentLookup =
    std::function<std::optional<std::filesystem::path>(const std::string& name)>;

// In search order, none tested for existence: <ProgramFiles(x86)>,
// <ProgramFiles> and <ProgramW6432> each joined with "World of Warcraft" (the
// set ones, their values unchanged). Then on Windows "C:\World of Warcraft",
// "C:\Games\World of Warcraft" and the same two for D:, E: and F:; on Linux
// the roots inside the Wine prefix
// ($WINEPREFIX when set and not empty, else $HOME/.wine; none when neither is
// usable): drive_c's two Program Files folders, then for each drive c: to f:
// its top level and its Games folder.
std::vector<std::filesystem::path> game_roots(const EnvironmentLookup& env);

// game_roots of this process's environment.
std::vector<std::filesystem::path> system_game_roots();

}  // namespace tallowmarch::platform
