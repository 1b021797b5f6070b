#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace tallowmarch {

// One item's prices.
struct PriceRow {
  std::string key;  // item number, optionally ":" and a variant number
  std::optional<uint64_t> value;
  std::optional<uint64_t> min;
  std::optional<uint64_t> qty;
  std::optional<double> sold_per_day;

  friend bool operator==(const PriceRow&, const PriceRow&) = default;
};

// One market's price table.
struct MarketPrices {
  std::string key;
  int64_t generated = 0;
  std::vector<PriceRow> rows;

  friend bool operator==(const MarketPrices&, const MarketPrices&) = default;
};

namespace prices {

// The form inside state.json: {"key", "generated", "rows": [{"key", "value",
// "min", "qty", "sold_per_day"}]}, every key written, absent values as null.
inline constexpr auto kPriceRowJson = json::record<PriceRow>(
    "struct PriceRow", json::required<&PriceRow::key>("key"),
    json::defaulted<&PriceRow::value>("value"), json::defaulted<&PriceRow::min>("min"),
    json::defaulted<&PriceRow::qty>("qty"),
    json::defaulted<&PriceRow::sold_per_day>("sold_per_day"));
inline constexpr auto kMarketPricesJson = json::record<MarketPrices>(
    "struct MarketPrices", json::required<&MarketPrices::key>("key"),
    json::required<&MarketPrices::generated>("generated"),
    json::required<&MarketPrices::rows>("rows", json::seq_of(kPriceRowJson)));

void write_market_prices(json::PrettyWriter& w, const MarketPrices& p);

// Whether two tables that compare equal also read the same as text: == takes
// -0.0 for 0.0, which state.json and Data.lua write differently.
bool same_zero_signs(const MarketPrices& a, const MarketPrices& b);
json::Read<MarketPrices> read_market_prices(const json::Value& v);

}  // namespace prices
}  // namespace tallowmarch
