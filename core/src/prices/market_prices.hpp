#pragma once

#include <cstdint>
#include <memory>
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

// A market's price table as the engine keeps it: never changed once made,
// only replaced by another. Copies share the table and its serial; every
// table made otherwise gets a serial of its own, so that two equal serials
// mean the same bytes in state.json without looking at them.
class PriceTable {
 public:
  PriceTable() : PriceTable(MarketPrices{}) {}
  explicit PriceTable(MarketPrices prices);

  const MarketPrices& operator*() const { return *table_; }
  const MarketPrices* operator->() const { return table_.get(); }
  uint64_t serial() const { return serial_; }

  friend bool operator==(const PriceTable& a, const PriceTable& b) {
    return a.table_ == b.table_ || *a.table_ == *b.table_;
  }

 private:
  // Shared and const: a moved-from table keeps its content and serial.
  std::shared_ptr<const MarketPrices> table_;
  uint64_t serial_;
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

inline constexpr auto kPriceTableJson = json::held<PriceTable>(kMarketPricesJson);

void write_market_prices(json::PrettyWriter& w, const MarketPrices& p);

// Whether two tables that compare equal also read the same as text: == takes
// -0.0 for 0.0, which state.json and Data.lua write differently.
bool same_zero_signs(const MarketPrices& a, const MarketPrices& b);
json::Read<MarketPrices> read_market_prices(const json::Value& v);

}  // namespace prices
}  // namespace tallowmarch
