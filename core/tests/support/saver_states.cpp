/*
 * Makes a State for any save number n and recovers n from a State, so a test can tell from
 * state.json alone which save it holds. saver_state writes n into the account name, into every
 * record's uuid, time and timestamps, and into every map key. saver_number reads the account name
 * back. addon_writer_text builds a filler Data.lua of at least 8 MiB.
 */
#include "saver_states.hpp"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace tallowmarch::test {

namespace {

constexpr std::string_view kAccountPrefix = "save ";

}  // namespace

State saver_state(uint64_t n) {
  State s;
  s.account = fmt::format("{}{}", kAccountPrefix, n);
  // 41 sizes of records of about 220 bytes each, most of them small, so
  // that a run of kills reaches the large ones without taking minutes.
  const uint64_t step = n * 37 % 41;
  const uint64_t records = step * step * 10;
  for (uint64_t i = 0; i < records; ++i) {
    UploadRecord r;
    // The uuid takes the low 32 bits of n, the low 16 bits of i, i mod 4096 after a 4, and
    // n·1000003 + i in the last group. For example, n = 1 and i = 2 give
    // 00000001-0002-4002-8000-0000000f4245.
    r.uuid = fmt::format("{:08x}-{:04x}-4{:03x}-8000-{:012x}", n & 0xffffffff, i & 0xffff,
                         i % 0x1000, n * 1'000'003 + i);
    r.market = "EU-Kazzak-Horde";
    r.time = static_cast<int64_t>(n);
    r.auctions = static_cast<int64_t>(i);
    r.status = UploadStatus::Uploaded;
    r.attempts = 1;
    r.at = static_cast<int64_t>(n + i);
    // Zero-padding i to six digits makes the map's string order follow i for fewer than a million
    // records, and the key is unique for each i.
    s.uploads.emplace(fmt::format("scan-{}-{:06}", n, i), std::move(r));
  }
  return s;
}

std::optional<uint64_t> saver_number(const State& state) {
  // A missing account, or one without the "save " prefix, is not a saver state.
  if (!state.account || !state.account->starts_with(kAccountPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(*state.account).substr(kAccountPrefix.size());
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars must consume every character after the prefix. "save 12x", "save " with no digits,
  // and a number too large for uint64_t all give nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string addon_writer_text() {
  std::string text = "TallowmarchAppData = {\n";
  while (text.size() < 8 * 1024 * 1024) text += "-- a line of filler for the data file\n";
  return text + "}\n";
}

}  // namespace tallowmarch::test
