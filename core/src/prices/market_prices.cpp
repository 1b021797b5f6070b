#include "prices/market_prices.hpp"

namespace tallowmarch::prices {

void write_market_prices(json::PrettyWriter& w, const MarketPrices& p) {
  kMarketPricesJson.write(w, p);
}

json::Read<MarketPrices> read_market_prices(const json::Value& v) {
  return kMarketPricesJson.read(v);
}

}  // namespace tallowmarch::prices
