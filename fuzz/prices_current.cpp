// One market's current.json price file.

#include <cmath>

#include "prices/prices.hpp"
#include "property.hpp"

using namespace tallowmarch;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto prices = prices::parse_current(fuzz::text(data, size));
  // Input the reader refuses is no failure; only what it accepts is checked.
  if (!prices) return 0;
  require(prices::valid_market_key(prices->key), "a price file read has a valid market key");
  for (const PriceRow& row : prices->rows) {
    require(prices::valid_row_key(row.key), "every row kept has a valid key");
    // A row without a sales figure passes; a present one must be finite and not below zero.
    require(!row.sold_per_day || (std::isfinite(*row.sold_per_day) && !(*row.sold_per_day < 0)),
            "sales per day are finite and not negative");
  }
  return 0;
}
