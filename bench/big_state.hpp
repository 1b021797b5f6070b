#pragma once

// The state of a player with many markets: what state.json holds after
// prices for 20 markets of 20,000 rows each were downloaded.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "state/state.hpp"

namespace tallowmarch::bench {

inline State cached_markets(int64_t now) {
  State state;
  for (int m = 0; m < 20; ++m) {
    MarketCache cache;
    cache.path = fmt::format("eu/realm{}.json", m);
    cache.etag = "\"0123456789abcdef\"";
    cache.fetched_at = now;
    MarketPrices table{fmt::format("EU-Realm{}-Horde", m), now - m, {}};
    table.rows.reserve(20'000);
    for (int r = 0; r < 20'000; ++r) {
      table.rows.push_back({fmt::format("{}", 10'000 + r * 7), 1'234'567u + r, 1'000'000u,
                            static_cast<uint64_t>(r % 300), 0.01 * (r % 1000)});
    }
    const std::string key = table.key;
    cache.prices = PriceTable(std::move(table));
    state.markets.emplace(key, std::move(cache));
  }
  return state;
}

}  // namespace tallowmarch::bench
