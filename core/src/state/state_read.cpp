#include "state/state_read.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/read_file.hpp"
#include "platform/rename_new.hpp"

namespace tallowmarch::state {

namespace {

// N of "<name>.bad-N" (no sign, no leading zero), or nothing.
std::optional<std::uint64_t> bad_number(std::string_view file, std::string_view prefix) {
  if (!file.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = file.substr(prefix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> read_bytes(
    const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, kMaxFileBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (platform::is_missing(bytes.error())) return std::nullopt;
  return std::unexpected(bytes.error());
}

bool not_a_state_file(std::error_code error) {
  return error == platform::ReadRefusal::NotRegular || error == platform::ReadRefusal::TooLarge;
}

std::string read_error_text(std::error_code error) {
  if (error == platform::ReadRefusal::TooLarge) return fmt::format("larger than {}", kMaxFileText);
  return error.message();
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string prefix = path.filename().string() + ".bad-";
  std::vector<std::uint64_t> kept;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto n = bad_number(it->path().filename().string(), prefix)) kept.push_back(*n);
  }
  std::ranges::sort(kept, std::ranges::greater{});
  // One above the highest; past the largest number (only a hand-made name
  // gets there), the lowest that is free: the numbers never wrap.
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  const bool at_limit = !kept.empty() && kept.front() == kLast;
  std::uint64_t next = kept.empty() ? 1 : at_limit ? 1 : kept.front() + 1;

  std::filesystem::path moved;
  for (;; ++next) {
    if (at_limit && std::ranges::binary_search(kept, next, std::ranges::greater{})) {
      if (next == kLast) return std::unexpected(std::make_error_code(std::errc::file_exists));
      continue;
    }
    moved = folder / (prefix + std::to_string(next));
    const std::error_code renamed = platform::rename_new(path, moved);
    if (!renamed) break;
    // Taken meanwhile: the next number. Anything else ends the attempt.
    if (!std::filesystem::exists(std::filesystem::symlink_status(moved, ec)) || next == kLast) {
      return std::unexpected(renamed);
    }
  }

  // The oldest of the others go, never the file just moved aside; a failure
  // to remove one is no failure of the move.
  for (size_t i = kKeptBadFiles - 1; i < kept.size(); ++i) {
    std::filesystem::remove(folder / (prefix + std::to_string(kept[i])), ec);
  }
  return moved;
}

}  // namespace tallowmarch::state
