/*
 * Builds the Linux list of candidate game folders: the set Program Files variables first, then
 * folders inside the Wine prefix. The prefix is WINEPREFIX, else HOME/.wine; when neither is
 * usable, only the variables' folders are returned. Nothing is checked on disk.
 */
#include "platform/game_roots.hpp"

#include <cstdlib>

namespace tallowmarch::platform {

namespace {

constexpr const char* kGameFolder = "World of Warcraft";

std::optional<std::filesystem::path> wine_prefix(const EnvironmentLookup& env) {
  // An empty WINEPREFIX would make every root relative to the working
  // directory; Wine itself falls back to ~/.wine then.
  if (auto prefix = env("WINEPREFIX"); prefix && !prefix->empty()) return *prefix;
  if (auto home = env("HOME"); home && !home->empty()) return *home / ".wine";
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> game_roots(const EnvironmentLookup& env) {
  std::vector<std::filesystem::path> roots;
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) {
    if (auto value = env(name)) roots.push_back(*value / kGameFolder);
  }
  if (auto prefix = wine_prefix(env)) {
    // What the three variables hold inside Wine.
    roots.push_back(*prefix / "drive_c" / "Program Files (x86)" / kGameFolder);
    roots.push_back(*prefix / "drive_c" / "Program Files" / kGameFolder);
    for (char letter : {'c', 'd', 'e', 'f'}) {
      // Each drive is reached through the prefix's dosdevices link; e.g. 'd' gives
      // <prefix>/dosdevices/d:/World of Warcraft and <prefix>/dosdevices/d:/Games/World of
      // Warcraft.
      const auto drive = *prefix / "dosdevices" / (std::string(1, letter) + ":");
      roots.push_back(drive / kGameFolder);
      roots.push_back(drive / "Games" / kGameFolder);
    }
  }
  return roots;
}

std::vector<std::filesystem::path> system_game_roots() {
  return game_roots([](const std::string& name) -> std::optional<std::filesystem::path> {
    // An unset variable gives nothing; a set but empty one gives an empty path.
    if (const char* value = std::getenv(name.c_str())) return std::filesystem::path(value);
    return std::nullopt;
  });
}

}  // namespace tallowmarch::platform
