#include "util/paths.hpp"

#include <algorithm>

#include "platform/path_text.hpp"

namespace tallowmarch::util {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// is ill-formed; `bad` then receives the length of the maximal ill-formed
// subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t& bad) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char x = b(i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    const size_t n = utf8_sequence(bytes.substr(i), bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    const size_t n = utf8_sequence(bytes.substr(i), bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_text(const std::filesystem::path& path) {
  return platform::path_text(path);
}

std::string quoted(const std::filesystem::path& path) {
  const std::string text = lossy_text(path);
  std::string out = "\"";
  for (char c : text) {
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
  if (s.size() >= 2 && s[1] == L':' &&
      ((s[0] >= L'A' && s[0] <= L'Z') || (s[0] >= L'a' && s[0] <= L'z')))
    return 2;
  if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
    size_t i = 2;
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
  return path_components(a) == path_components(b);
}

std::strong_ordering path_compare(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  return std::lexicographical_compare_three_way(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace tallowmarch::util
