/*
 * Parses, orders and prints versions in the strict SemVer grammar. parse_semver cuts the build
 * metadata at the first '+', then the pre-release at the first '-' of what is left, then reads
 * three dot-separated numbers, and every failure names the whole text and the reason. The ordering
 * helpers compare identifiers as text, so numeric ones of any length still order by value.
 * compare_precedence stops at the pre-release, while operator<=> also compares the build
 * identifiers.
 */
#include "config/version.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>

#include "config/identity.hpp"

namespace tallowmarch::app {
namespace {

// An empty part is not digits, so "1..2" fails as a bad minor number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

CoreError invalid(std::string_view text, std::string_view why) {
  return CoreError::Message(fmt::format("invalid version \"{}\": {}", text, why));
}

// "0" passes and "007" is refused for its leading zero; "18446744073709551616", one above the
// uint64 maximum, makes from_chars report out of range and gives the "too large" error.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view part,
                                   std::string_view name) {
  if (!is_digits(part)) return std::unexpected(invalid(text, fmt::format("bad {} number", name)));
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected(invalid(text, fmt::format("leading zero in the {} number", name)));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) {
    return std::unexpected(invalid(text, fmt::format("the {} number is too large", name)));
  }
  return value;
}

// Splits at every '.', so a leading, trailing or doubled dot yields an empty identifier and fails.
// With the flag set, "01" is refused but "0a" passes, as the rule covers only all-digit
// identifiers; build identifiers may be "001".
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view part,
                                                   bool numeric_without_leading_zero) {
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = part.find('.', start);
    const std::string_view id =
        part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(invalid(text, "empty identifier"));
    if (!std::ranges::all_of(id, is_identifier_char)) {
      return std::unexpected(invalid(text, fmt::format("bad character in \"{}\"", id)));
    }
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected(invalid(text, fmt::format("leading zero in \"{}\"", id)));
    }
    identifiers.emplace_back(id);
    if (dot == std::string_view::npos) return identifiers;
    start = dot + 1;
  }
}

// Numeric identifiers sort below alphanumeric ones and by value among
// themselves; build identifiers may carry leading zeros, which break the tie.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Strips leading zeros but keeps at least one digit: for "000" find_first_not_of gives npos,
    // min(npos, 2) is 2, leaving "0"; "007" leaves "7".
    const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    // A shorter value is smaller, and equal lengths compare as text, which matches numeric order
    // for digit strings of one length, without any integer overflow.
    if (auto c = a_value.size() <=> b_value.size(); c != 0) return c;
    if (auto c = a_value <=> b_value; c != 0) return c;
    // Equal values such as "7" and "007" fall back to plain text, so "007" sorts first.
    return a <=> b;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  // Compares identifier by identifier; when one list is a prefix of the other, the shorter sorts
  // first, so "alpha" comes before "alpha.1" and an empty list before any other.
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                compare_identifier);
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release sorts above every pre-release of the same numbers.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // So 1.0.0-rc.1 sorts below 1.0.0.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a.pre_release, b.pre_release);
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // With precedence equal, the build lists decide: 1.0.0 sorts below 1.0.0+x, and 1.0.0+1 below
  // 1.0.0+2.
  return compare_identifiers(a.build, b.build);
}

Result<SemVer> parse_semver(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  // Cut first, so a '-' inside the build metadata does not count as the start of a pre-release: in
  // "1.2.3-rc.1+b-7" the build is "b-7" and the pre-release "rc.1".
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return std::unexpected(invalid(text, "empty build metadata"));
  }
  std::string_view pre;
  // Only the first '-' splits, so "1.2.3-a-b" has the single pre-release identifier "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return std::unexpected(invalid(text, "empty pre-release"));
  }

  SemVer version;
  std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
  const std::string_view names[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      return std::unexpected(invalid(text, "expected major.minor.patch"));
    }
    auto number = parse_number(text, rest.substr(0, dot), names[i]);
    if (!number) return std::unexpected(number.error());
    *numbers[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }

  // pre is empty only when there was no '-', as "1.2.3-" has already been refused.
  if (!pre.empty()) {
    auto ids = parse_identifiers(text, pre, true);
    if (!ids) return std::unexpected(ids.error());
    version.pre_release = std::move(*ids);
  }
  if (!build.empty()) {
    auto ids = parse_identifiers(text, build, false);
    if (!ids) return std::unexpected(ids.error());
    version.build = std::move(*ids);
  }
  return version;
}

// Identifiers are kept as text, so the output gives back what parse_semver read, including leading
// zeros in the build metadata.
std::string to_string(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) out += "-" + join(v.pre_release);
  if (!v.build.empty()) out += "+" + join(v.build);
  return out;
}

Result<SemVer> running_version() {
  // Parses kVersion afresh on every call.
  return parse_semver(kVersion);
}

}  // namespace tallowmarch::app
