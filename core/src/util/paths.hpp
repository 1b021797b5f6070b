#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::util {

// Text of a byte string that should be UTF-8: every ill-formed sequence
// becomes U+FFFD (one per maximal ill-formed subpart, as Unicode recommends).
std::string lossy_utf8(std::string_view bytes);

// A path as text, with U+FFFD for bytes that are not valid UTF-8.
std::string lossy_text(const std::filesystem::path& path);

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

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
