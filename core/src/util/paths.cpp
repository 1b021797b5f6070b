/*
 * Turns paths into UTF-8 text for messages and splits them into components, so that path equality
 * and order ignore how separators are written. path_components walks the native string once,
 * yielding an optional Windows prefix, a root, and then names. paths_equal and path_compare both
 * work on those component lists, and PathLess wraps path_compare for sorting.
 */
#include "util/paths.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace tallowmarch::util {

std::string lossy_text(const std::filesystem::path& path) {
#if defined(_WIN32)
  return lossy_utf16(path.native());
#else
  return lossy_utf8(path.native());
#endif
}

std::string quoted(const std::filesystem::path& path) {
  const std::string text = lossy_text(path);
  std::string out = "\"";
  for (char c : text) {
    // Only backslash and double quote are escaped, so a\b becomes "a\\b".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

using Char = std::filesystem::path::value_type;

constexpr bool is_separator(Char c) {
#if defined(_WIN32)
  return c == L'/' || c == L'\\';
#else
  return c == '/';
#endif
}

#if defined(_WIN32)
// Length of the prefix of a Windows path: "C:" or "\\\\server\\share" (which
// also covers "\\\\?\\C:" and "\\\\.\\device"); 0 when there is none.
size_t prefix_length(std::wstring_view s) {
  // A drive letter followed by a colon gives a prefix length of 2, whatever follows.
  if (s.size() >= 2 && s[1] == L':' &&
      ((s[0] >= L'A' && s[0] <= L'Z') || (s[0] >= L'a' && s[0] <= L'z')))
    return 2;
  if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
    size_t i = 2;
    // For a share path, this skips the server name and one separator, then the share name, so the
    // prefix ends just before the separator that follows the share.
    for (int part = 0; part < 2; ++part) {
      while (i < s.size() && !is_separator(s[i])) ++i;
      if (part == 0 && i < s.size()) ++i;
    }
    return i;
  }
  return 0;
}
#endif

}  // namespace

std::vector<PathComponent> path_components(const std::filesystem::path& path) {
  const std::basic_string_view<Char> s = path.native();
  std::vector<PathComponent> out;
  size_t i = 0;
#if defined(_WIN32)
  if (const size_t n = prefix_length(s)) {
    out.push_back({PathComponent::Kind::Prefix, s.substr(0, n)});
    i = n;
  }
#endif
  // Any run of separators here yields a single Root component.
  if (i < s.size() && is_separator(s[i])) {
    out.push_back({PathComponent::Kind::Root, {}});
    while (i < s.size() && is_separator(s[i])) ++i;
  }
  bool first = true;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && !is_separator(s[j])) ++j;
    const auto name = s.substr(i, j - i);
    constexpr Char dot[] = {'.', 0}, dotdot[] = {'.', '.', 0};
    if (name == dot) {
      // A leading "." of a relative path is kept; any other is no component.
      if (first && out.empty()) out.push_back({PathComponent::Kind::Current, {}});
    } else if (name == dotdot) {
      // ".." is kept as a component, not resolved against the name before it, so "a/../b" differs
      // from "b".
      out.push_back({PathComponent::Kind::Parent, {}});
    } else if (!name.empty()) {
      out.push_back({PathComponent::Kind::Normal, name});
    }
    first = false;
    i = j;
    while (i < s.size() && is_separator(s[i])) ++i;
  }
  return out;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Names are compared exactly, with no case folding, so "A" and "a" differ even on Windows.
  return path_components(a) == path_components(b);
}

std::strong_ordering path_compare(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  // The kind orders before the name, and a component list that is a leading part of another sorts
  // first.
  return std::lexicographical_compare_three_way(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace tallowmarch::util
