#include "prices/market_prices.hpp"

#include <utility>

namespace tallowmarch::prices {

namespace {

void write_optional(json::PrettyWriter& w, const std::optional<uint64_t>& u) {
  u ? w.unsigned_integer(*u) : w.null();
}

json::Read<PriceRow> read_price_row(const json::Value& v) {
  PriceRow row;
  auto r = json::read_record(
      v, "struct PriceRow",
      {
          json::field("key", true, row.key, json::read_string),
          json::field("value", false, row.value, json::nullable(json::read_u64)),
          json::field("min", false, row.min, json::nullable(json::read_u64)),
          json::field("qty", false, row.qty, json::nullable(json::read_u64)),
          json::field("sold_per_day", false, row.sold_per_day, json::nullable(json::read_f64)),
      },
      1);
  if (!r) return std::unexpected(std::move(r.error()));
  return row;
}

}  // namespace

void write_market_prices(json::PrettyWriter& w, const MarketPrices& p) {
  w.begin_object();
  w.key("key");
  w.string(p.key);
  w.key("generated");
  w.integer(p.generated);
  w.key("rows");
  w.begin_array();
  for (const PriceRow& row : p.rows) {
    w.begin_object();
    w.key("key");
    w.string(row.key);
    w.key("value");
    write_optional(w, row.value);
    w.key("min");
    write_optional(w, row.min);
    w.key("qty");
    write_optional(w, row.qty);
    w.key("sold_per_day");
    row.sold_per_day ? w.number(*row.sold_per_day) : w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

json::Read<MarketPrices> read_market_prices(const json::Value& v) {
  MarketPrices p;
  auto r = json::read_record(v, "struct MarketPrices",
                             {
                                 json::field("key", true, p.key, json::read_string),
                                 json::field("generated", true, p.generated, json::read_i64),
                                 {"rows", true, json::append_each(p.rows, read_price_row)},
                             },
                             3);
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

}  // namespace tallowmarch::prices
