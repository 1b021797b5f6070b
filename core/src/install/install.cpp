#include "install/install.hpp"

#include <algorithm>
#include <system_error>

#include "platform/path_text.hpp"

namespace tallowmarch::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAddon = "Tallowmarch";

// Metadata failures count as "not a directory" / "not a file".
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The entries of `dir` (each the folder joined with the entry's name), or none
// when it cannot be listed. Listing stops at an entry that cannot be read,
// since the directory stream cannot be trusted to go on past it.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

void sort_paths(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(), util::PathLess{});
}

// The last component of `p` when it is a plain name: "b" for "/a/b" and
// "/a/b/", nothing for "/", "" or "/a/..".
std::optional<fs::path> last_name(const fs::path& p) {
  const auto parts = util::path_components(p);
  if (parts.empty() || parts.back().kind != util::PathComponent::Kind::Normal) return std::nullopt;
  return fs::path(parts.back().name);
}

// `p` with its last component dropped; nothing when there is no parent left.
std::optional<fs::path> parent(const fs::path& p) {
  fs::path::string_type s = p.native();
  const auto separator = [](fs::path::value_type c) {
    return c == '/' || (fs::path::preferred_separator != '/' && c == fs::path::preferred_separator);
  };
  // Trailing separators go, but not the one of a root ("/", "C:\\").
  while (s.size() > 1 && separator(s.back()) &&
         fs::path(s.substr(0, s.size() - 1)).has_relative_path())
    s.pop_back();
  const fs::path trimmed(s);
  if (!trimmed.has_relative_path()) return std::nullopt;
  fs::path up = trimmed.parent_path();
  if (up.empty()) return std::nullopt;
  return up;
}

// The install a user path stands for: the nearest folder of the walk from the
// path up that has a flavour name (existing or not) or holds both Interface
// and WTF.
std::optional<fs::path> nearest_install_folder(const fs::path& user_path) {
  for (std::optional<fs::path> dir = user_path; dir; dir = parent(*dir)) {
    if (auto name = last_name(*dir); name && is_flavor_name(platform::path_utf8(*name))) return dir;
    if (is_dir(*dir / "Interface") && is_dir(*dir / "WTF")) return dir;
  }
  return std::nullopt;
}

std::vector<fs::path> discovery_candidates(const std::vector<fs::path>& roots,
                                           const std::vector<fs::path>& user_paths) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    auto dirs = flavor_dirs(root);
    out.insert(out.end(), dirs.begin(), dirs.end());
  }
  for (const auto& user_path : user_paths) {
    if (auto dir = nearest_install_folder(user_path)) {
      out.push_back(std::move(*dir));
    } else {
      auto dirs = flavor_dirs(user_path);
      out.insert(out.end(), dirs.begin(), dirs.end());
    }
  }
  return out;
}

// The de-duplication key: the folder's final path, or the candidate itself
// where that cannot be had (a missing or unreadable folder).
fs::path folder_key(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  return ec ? dir : canonical;
}

}  // namespace

bool is_flavor_name(std::string_view name) {
  // The byte rule admits only ASCII, so it also settles "valid Unicode".
  if (name.size() < 3 || name.front() != '_' || name.back() != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<fs::path> flavor_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto& entry : entries(root)) {
    const auto name = platform::path_utf8(entry.filename());
    if (is_flavor_name(name) && is_dir(entry)) out.push_back(std::move(entry));
  }
  sort_paths(out);
  return out;
}

std::vector<fs::path> saved_variable_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& account : entries(dir / "WTF" / "Account")) {
    auto file = account / "SavedVariables" / (std::string(kAddon) + ".lua");
    if (is_file(file)) out.push_back(std::move(file));
  }
  sort_paths(out);
  return out;
}

std::optional<GameInstall> inspect(const fs::path& dir) {
  GameInstall found;
  found.addon = is_file(dir / "Interface" / "AddOns" / kAddon / (std::string(kAddon) + ".toc"));
  found.saved_variables = saved_variable_files(dir);
  if (!found.addon && found.saved_variables.empty()) return std::nullopt;
  found.path = dir;
  found.flavor = util::lossy_text(last_name(dir).value_or(fs::path()));
  return found;
}

std::optional<GameInstall> next_new_install(std::span<const fs::path> candidates, std::size_t& next,
                                            SeenFolders& seen) {
  while (next < candidates.size()) {
    const fs::path& dir = candidates[next++];
    // The key goes in before inspection, so a folder without an install still
    // hides its later duplicates.
    if (!seen.insert(folder_key(dir)).second) continue;
    if (auto found = inspect(dir)) return found;
  }
  return std::nullopt;
}

std::vector<GameInstall> collect_installs(std::span<const fs::path> candidates) {
  std::vector<GameInstall> out;
  SeenFolders seen;
  std::size_t next = 0;
  while (auto found = next_new_install(candidates, next, seen)) out.push_back(std::move(*found));
  return out;
}

std::vector<GameInstall> discover(const std::vector<fs::path>& roots,
                                  const std::vector<fs::path>& user_paths) {
  return collect_installs(discovery_candidates(roots, user_paths));
}

}  // namespace tallowmarch::install
