#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tallowmarch/error.hpp>

namespace tallowmarch::app {

// A semantic version (SemVer 2.0.0). Identifiers are kept as text: numeric
// pre-release identifiers may exceed any integer type and still compare.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The updater's order: SemVer precedence first, then the build metadata as
  // a tie-breaker, so that "newer" and "the same version" both take the
  // build part into account (two versions are equal only in every part).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence as SemVer 2.0.0 defines it: the build metadata does not count.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// The strict SemVer 2.0.0 grammar: no leading "v", no leading zeros in
// numeric parts, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

std::string to_string(const SemVer& version);

// `kVersion` parsed; the program stops at start-up when this fails.
Result<SemVer> running_version();

}  // namespace tallowmarch::app
