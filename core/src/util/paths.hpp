#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::util {

// A path as UTF-8 text: whatever in the platform's form of the path is not
// valid text becomes U+FFFD (on POSIX, one per maximal ill-formed subpart of
// its bytes; on Windows, one per unpaired surrogate).
std::string lossy_text(const std::filesystem::path& path);

// The path between double quotes, with backslashes and quotes escaped, as
// error messages name temporary files.
std::string quoted(const std::filesystem::path& path);

// One component of a path, for comparison. Only "/" separates components
// ("/" and "\\" on Windows, where a drive or a network share may come first);
// repeated and trailing separators and "." components after the first are
// not components.
struct PathComponent {
  enum class Kind { Prefix, Root, Current, Parent, Normal };
  Kind kind;
  // Normal and Prefix only, in the platform's form of paths.
  std::basic_string_view<std::filesystem::path::value_type> name;

  friend std::strong_ordering operator<=>(const PathComponent& a, const PathComponent& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    return a.name.compare(b.name) <=> 0;
  }
  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// Components of a path; the views point into `path`'s storage.
std::vector<PathComponent> path_components(const std::filesystem::path& path);

// Path equality: component by component, names compared exactly.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Path order: component by component, each by code point with no case
// folding; a path that is a leading part of another sorts first.
std::strong_ordering path_compare(const std::filesystem::path& a, const std::filesystem::path& b);

struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return path_compare(a, b) < 0;
  }
};

}  // namespace tallowmarch::util
