#include "prices/market_prices.hpp"

#include <cmath>

namespace tallowmarch::prices {

void write_market_prices(json::PrettyWriter& w, const MarketPrices& p) {
  kMarketPricesJson.write(w, p);
}

bool same_zero_signs(const MarketPrices& a, const MarketPrices& b) {
  if (a.rows.size() != b.rows.size()) return false;
  for (size_t i = 0; i < a.rows.size(); ++i) {
    const auto& x = a.rows[i].sold_per_day;
    const auto& y = b.rows[i].sold_per_day;
    if (x && y && std::signbit(*x) != std::signbit(*y)) return false;
  }
  return true;
}

json::Read<MarketPrices> read_market_prices(const json::Value& v) {
  return kMarketPricesJson.read(v);
}

}  // namespace tallowmarch::prices
