#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::vector<GameInstall> discover(const std::vector<std::filesystem::path>& user_paths);
std::vector<std::filesystem::path> candidate_roots();
std::vector<std::filesystem::path> flavor_dirs(const std::filesystem::path& root);
bool is_flavor_name(std::string_view name);
std::vector<std::filesystem::path> saved_variable_files(const std::filesystem::path& dir);
std::optional<GameInstall> inspect(const std::filesystem::path& dir);

}  // namespace install
}  // namespace tallowmarch
