#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.hpp"
#include "prices/market_prices.hpp"

using namespace tallowmarch;

namespace {

std::string write_state_form(const MarketPrices& p) {
  std::string out;
  json::PrettyWriter w(out);
  prices::write_market_prices(w, p);
  return out;
}

json::Read<MarketPrices> read_state_form(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return prices::read_market_prices(*v);
}

}  // namespace

TEST(MarketPricesJson, WritesEveryKeyInOrder) {
  MarketPrices p{"EU-Kazzak-Horde",
                 -5,
                 {{"12345", 1, std::nullopt, UINT64_MAX, 0.1},
                  {"7:-3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                  {"8", 0, 0, 0, std::numeric_limits<double>::infinity()}}};
  EXPECT_EQ(write_state_form(p),
            R"({
  "key": "EU-Kazzak-Horde",
  "generated": -5,
  "rows": [
    {
      "key": "12345",
      "value": 1,
      "min": null,
      "qty": 18446744073709551615,
      "sold_per_day": 0.1
    },
    {
      "key": "7:-3",
      "value": null,
      "min": null,
      "qty": null,
      "sold_per_day": null
    },
    {
      "key": "8",
      "value": 0,
      "min": 0,
      "qty": 0,
      "sold_per_day": null
    }
  ]
})");
  EXPECT_EQ(write_state_form(MarketPrices{"US-A-Horde", 0, {}}),
            "{\n  \"key\": \"US-A-Horde\",\n  \"generated\": 0,\n  \"rows\": []\n}");
}

TEST(MarketPricesJson, RoundTrips) {
  const MarketPrices p{"US-Area52-Alliance",
                       INT64_MIN,
                       {{"1", 5, 6, 7, 1234.5678},
                        {"2:+3", std::nullopt, 9, std::nullopt, 5e-324},
                        {"3", UINT64_MAX, std::nullopt, 0, 1e300},
                        {"4", std::nullopt, std::nullopt, std::nullopt, 0.0}}};
  auto back = read_state_form(write_state_form(p));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(MarketPricesJson, ReadsOtherForms) {
  // Array forms, missing optional keys, unknown keys, integer sold_per_day (also beyond 64 bits).
  auto p = read_state_form(
      R"(["US-A-Horde", 3, [["1"], ["2", 4, null, 5, 2], {"key": "3", "x": true, "sold_per_day": 18446744073709551616}]])");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->rows.size(), 3u);
  EXPECT_EQ(p->rows[0], (PriceRow{"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(p->rows[1], (PriceRow{"2", 4, std::nullopt, 5, 2.0}));
  EXPECT_EQ(p->rows[2].key, "3");
  EXPECT_EQ(p->rows[2].sold_per_day, 18446744073709551616.0);
}

TEST(MarketPricesJson, ReadingErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"generated": 1, "rows": []})", "missing field `key`"},
      {R"({"key": "k", "rows": []})", "missing field `generated`"},
      {R"({"key": "k", "generated": 1})", "missing field `rows`"},
      {R"({"key": "k", "key": "k", "generated": 1, "rows": []})", "duplicate field `key`"},
      {R"({"key": "k", "generated": 1, "rows": {}})", "invalid type: map, expected a sequence"},
      {R"({"key": "k", "generated": 1.5, "rows": []})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"("x")", "invalid type: string \"x\", expected struct MarketPrices"},
      {R"(["k", 1])", "invalid length 2, expected struct MarketPrices with 3 elements"},
      {R"({"key": "k", "generated": 1, "rows": [5]})",
       "invalid type: integer `5`, expected struct PriceRow"},
      {R"({"key": "k", "generated": 1, "rows": [[]]})",
       "invalid length 0, expected struct PriceRow with 5 elements"},
      {R"({"key": "k", "generated": 1, "rows": [["1", 2, 3, 4, 5, 6]]})",
       "invalid length 6, expected struct PriceRow with 5 elements"},
      {R"({"key": "k", "generated": 1, "rows": [{"value": 1}]})", "missing field `key`"},
      {R"({"key": "k", "generated": 1, "rows": [{"key": "1", "value": -1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"key": "k", "generated": 1, "rows": [{"key": "1", "min": 1.0}]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"key": "k", "generated": 1, "rows": [{"key": "1", "qty": 18446744073709551616}]})",
       "invalid value: integer `18446744073709551616` out of range, expected u64"},
      {R"({"key": "k", "generated": 1, "rows": [{"key": "1", "sold_per_day": "2"}]})",
       "invalid type: string \"2\", expected f64"},
  };
  for (const auto& c : cases) {
    auto r = read_state_form(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}
