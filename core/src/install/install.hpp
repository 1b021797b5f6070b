#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/paths.hpp"

namespace tallowmarch {

// One found game install (a flavour folder).
struct GameInstall {
  std::filesystem::path path;                          // as found, never canonicalised
  std::string flavor;                                  // last component of path, lossy text
  std::vector<std::filesystem::path> saved_variables;  // in path order
  bool addon = false;

  friend bool operator==(const GameInstall&, const GameInstall&) = default;
};

namespace install {

// Every install found: those under the fixed `roots` (platform/game_roots.hpp)
// first (root order, then path order), then those found from the player's own
// folders in their stored order. Each folder is
// listed once, under the first path it was found by. Never fails: whatever
// cannot be read counts as absent.
std::vector<GameInstall> discover(const std::vector<std::filesystem::path>& roots,
                                  const std::vector<std::filesystem::path>& user_paths);

// The flavour folders directly inside `root` (directory links followed), in
// path order; empty when `root` cannot be listed.
std::vector<std::filesystem::path> flavor_dirs(const std::filesystem::path& root);

// "_retail_", "_classic_era_", ...: at least three bytes of a-z, 0-9 and "_",
// starting and ending with "_".
bool is_flavor_name(std::string_view name);

// Every WTF/Account/<entry>/SavedVariables/Tallowmarch.lua of `dir` that is a
// file, in path order.
std::vector<std::filesystem::path> saved_variable_files(const std::filesystem::path& dir);

// The install in `dir`, or nothing when it has neither the addon nor any of
// its saved-variables files.
std::optional<GameInstall> inspect(const std::filesystem::path& dir);

// Keys of the folders already met in one discovery: canonical paths, or the
// path itself where it cannot be canonicalised.
using SeenFolders = std::set<std::filesystem::path, util::PathLess>;

// Advances `next` through `candidates` to the next one that names a folder not
// in `seen` and holds an install, and returns that install. Every candidate
// passed over is added to `seen`, installs or not, so it hides its later
// duplicates. Nothing once the candidates are used up.
std::optional<GameInstall> next_new_install(std::span<const std::filesystem::path> candidates,
                                            std::size_t& next, SeenFolders& seen);

// All installs of `candidates`, each folder once, in candidate order.
std::vector<GameInstall> collect_installs(std::span<const std::filesystem::path> candidates);

}  // namespace install
}  // namespace tallowmarch
