/*
 * Builds price tables with serials, and reads and writes MarketPrices in its state.json form
 * through the kMarketPricesJson record; same_zero_signs covers the one difference that == hides
 * between two tables.
 */
#include "prices/market_prices.hpp"

#include <atomic>
#include <cmath>
#include <utility>

namespace tallowmarch {

PriceTable::PriceTable(MarketPrices prices)
    : table_(std::make_shared<const MarketPrices>(std::move(prices))) {
  // Shared by all constructors and starting at 1; relaxed order suffices, since only distinct
  // values are needed.
  static std::atomic<uint64_t> next{1};
  serial_ = next.fetch_add(1, std::memory_order_relaxed);
}

namespace prices {

void write_market_prices(json::PrettyWriter& w, const MarketPrices& p) {
  kMarketPricesJson.write(w, p);
}

bool same_zero_signs(const MarketPrices& a, const MarketPrices& b) {
  if (a.rows.size() != b.rows.size()) return false;
  for (size_t i = 0; i < a.rows.size(); ++i) {
    const auto& x = a.rows[i].sold_per_day;
    const auto& y = b.rows[i].sold_per_day;
    // Only rows where both sides hold a value are compared; 0.0 against -0.0 fails here although
    // == holds.
    if (x && y && std::signbit(*x) != std::signbit(*y)) return false;
  }
  return true;
}

json::Read<MarketPrices> read_market_prices(const json::Value& v) {
  return kMarketPricesJson.read(v);
}

}  // namespace prices
}  // namespace tallowmarch
