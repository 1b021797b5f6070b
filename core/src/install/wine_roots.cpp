#include "install/wine_roots.hpp"

#include <cstdlib>
#include <string>

#include "install/install.hpp"

namespace tallowmarch::install {

namespace {

constexpr const char* kGameFolder = "World of Warcraft";

}  // namespace

std::optional<std::filesystem::path> wine_prefix() {
  // An empty WINEPREFIX would make every root relative to the working
  // directory; Wine itself falls back to ~/.wine then.
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) return prefix;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".wine";
  return std::nullopt;
}

std::vector<std::filesystem::path> candidate_roots() {
  std::vector<std::filesystem::path> roots;
  // A value is used unchanged, whatever bytes it holds.
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) {
    if (const char* value = std::getenv(name))
      roots.push_back(std::filesystem::path(value) / kGameFolder);
  }
  if (auto prefix = wine_prefix()) {
    // What the three variables hold inside Wine.
    roots.push_back(*prefix / "drive_c" / "Program Files (x86)" / kGameFolder);
    roots.push_back(*prefix / "drive_c" / "Program Files" / kGameFolder);
    for (char letter : {'c', 'd', 'e', 'f'}) {
      const auto drive = *prefix / "dosdevices" / (std::string(1, letter) + ":");
      roots.push_back(drive / kGameFolder);
      roots.push_back(drive / "Games" / kGameFolder);
    }
  }
  return roots;
}

}  // namespace tallowmarch::install
