/*
 * Builds the Windows list of candidate game folders: each set Program Files variable joined with
 * the game folder, then a top-level folder and a Games folder on each of C: to F:, in that order,
 * with nothing checked on disk.
 */
#include "platform/game_roots.hpp"

#include <cstdlib>

#include "platform/win32.hpp"

namespace tallowmarch::platform {

namespace {

constexpr const wchar_t* kGameFolder = L"World of Warcraft";

}  // namespace

std::vector<std::filesystem::path> game_roots(const EnvironmentLookup& env) {
  std::vector<std::filesystem::path> roots;
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) {
    if (auto value = env(name)) roots.push_back(*value / kGameFolder);
  }
  for (wchar_t letter : {L'C', L'D', L'E', L'F'}) {
    // E.g. 'D' gives "D:\World of Warcraft" and "D:\Games\World of Warcraft".
    const std::wstring drive = std::wstring(1, letter) + L":\\";
    roots.push_back(std::filesystem::path(drive + kGameFolder));
    roots.push_back(std::filesystem::path(drive + L"Games\\" + kGameFolder));
  }
  return roots;
}

std::vector<std::filesystem::path> system_game_roots() {
  return game_roots([](const std::string& name) -> std::optional<std::filesystem::path> {
    // The value's code units as they are, valid UTF-16 or not.
    const std::wstring wide = win32::widen(name);
    if (const wchar_t* value = ::_wgetenv(wide.c_str())) return std::filesystem::path(value);
    return std::nullopt;
  });
}

}  // namespace tallowmarch::platform
