#pragma once

// The prices service's two file kinds: the index `markets.json` and one
// `current.json` price file per market.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tallowmarch/error.hpp>

#include "json/json.hpp"
#include "prices/market_prices.hpp"

namespace tallowmarch {

// One market listed by the index.
struct MarketEntry {
  std::string key;   // not yet checked with prices::valid_market_key
  std::string path;  // relative to the prices address
  int64_t generated = 0;

  friend bool operator==(const MarketEntry&, const MarketEntry&) = default;
};

// The index of markets.json.
struct MarketList {
  uint32_t format = 0;
  std::vector<MarketEntry> markets;  // in file order

  friend bool operator==(const MarketList&, const MarketList&) = default;
};

namespace prices {

// Region, realm and faction joined by "-": region US, EU, KR, TW, CN or R1 to
// R999; realm 1 to 32 ASCII letters or digits; faction Alliance, Horde or
// Neutral. Works on bytes, case-sensitive.
bool valid_market_key(std::string_view key);

// A price row's key: an unsigned 32-bit item number, optionally followed by
// ":" and a signed 32-bit variant number; each may carry a leading "+" (the
// variant also "-"), no spaces.
bool valid_row_key(std::string_view key);

// Reads markets.json whole. The error is the JSON reader's message.
json::Read<MarketList> read_market_list(std::string_view bytes);

// The string entries of a `columns` array, in order; other entries are
// skipped. Empty when `columns` is not an array.
std::vector<std::string> column_names(const json::Value& columns);

// Reads one market's current.json. Errors are CoreError::Prices with "bad
// JSON: {}", "unsupported current.json format {}", "bad market key {}" or "no
// key column". Malformed rows are dropped.
Result<MarketPrices> parse_current(std::string_view bytes);

}  // namespace prices
}  // namespace tallowmarch
