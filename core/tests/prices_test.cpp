/*
 * Tests the price layer: the state form of MarketPrices written and read back through the JSON
 * writer and reader, the checks on market keys and row keys, the market list reader, and
 * parse_current, which turns a current.json table of format, market, columns, rows and generated
 * into MarketPrices. The helpers wrap each write or read in one call so a test can compare exact
 * text or make a round trip. current_file builds a current.json text from the pieces a case
 * varies, and parsed records a failure but still returns a value so later checks in the same test
 * run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/json.hpp"
#include "prices/market_prices.hpp"
#include "prices/prices.hpp"

using namespace tallowmarch;

namespace {

// The pretty writer's output is compared as exact text, so key order, indentation and null for
// absent fields are all part of what the tests check.
std::string write_state_form(const MarketPrices& p) {
  std::string out;
  json::PrettyWriter w(out);
  prices::write_market_prices(w, p);
  return out;
}

// A syntax error from json::parse is passed on unchanged, so errors that reach read_market_prices
// concern only the shape of a parsed value.
json::Read<MarketPrices> read_state_form(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return prices::read_market_prices(*v);
}

}  // namespace

// The expected text shows absent optionals as null, UINT64_MAX written out in full, and an
// infinite sold_per_day written as null, because JSON has no number for infinity.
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
  // An empty rows vector is written as [] on one line rather than as an opened and closed block.
  EXPECT_EQ(write_state_form(MarketPrices{"US-A-Horde", 0, {}}),
            "{\n  \"key\": \"US-A-Horde\",\n  \"generated\": 0,\n  \"rows\": []\n}");
}

// The values sit at their limits (INT64_MIN, UINT64_MAX, the subnormal 5e-324, 1e300), so equality
// after reading back shows that integers and doubles survive the text form exactly.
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
  // A row given as an array fills fields by position in the order key, value, min, qty,
  // sold_per_day, so a one-element row has only its key.
  EXPECT_EQ(p->rows[0], (PriceRow{"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The integer 2 in the sold_per_day place is accepted and read as the double 2.0.
  EXPECT_EQ(p->rows[1], (PriceRow{"2", 4, std::nullopt, 5, 2.0}));
  EXPECT_EQ(p->rows[2].key, "3");
  // 18446744073709551616 is 2^64, one more than u64 holds, yet it is still read as a double for
  // sold_per_day.
  EXPECT_EQ(p->rows[2].sold_per_day, 18446744073709551616.0);
}

TEST(MarketPricesJson, ReadingErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An integer of the wrong range is reported as "invalid value" (-1 for u64), while a number of
  // the wrong kind is "invalid type" (1.0 for u64, 1.5 for i64). A length error names the number
  // of elements the struct expects: 3 for MarketPrices and 5 for PriceRow.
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
    // Every case must fail; the exact message is compared afterwards.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(MarketKey, Check) {
  struct Case {
    std::string key;
    bool valid;
  };
  // As the cases fix it, the region is two capital letters or R with one to three digits and no
  // leading zero. The realm is one to 32 ASCII letters or digits, with no space, underscore or
  // dash. The faction is Horde, Alliance or Neutral exactly, with nothing after it.
  const Case cases[] = {
      {"US-Area52-Horde", true},
      {"EU-Kazzak-Alliance", true},
      {"R123-Realm-Neutral", true},
      {"KR-a-Horde", true},
      {"TW-" + std::string(32, 'z') + "-Horde", true},
      {"CN-0-Alliance", true},
      {"R1-X-Horde", true},
      {"R999-X-Horde", true},
      {"R0-X-Horde", false},
      {"R012-X-Horde", false},
      {"R05-X-Horde", false},
      {"R1234-X-Horde", false},
      {"R-X-Horde", false},
      {"R1a-X-Horde", false},
      {"r1-X-Horde", false},
      {"us-X-Horde", false},
      {"USA-X-Horde", false},
      {"-X-Horde", false},
      {"US-X-horde", false},
      {"US-X-Neutral ", false},
      {"US--Horde", false},
      {"US-Real-m-Horde", false},
      {"US-X-Horde-", false},
      {"US-X", false},
      {"US-X-", false},
      {"", false},
      {"US-" + std::string(33, 'z') + "-Horde", false},
      {"US-Ar ea-Horde", false},
      {"US-Area_52-Horde", false},
      {"US-Ar\xC3\xA9-Horde", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prices::valid_market_key(c.key), c.valid) << c.key;
}

TEST(RowKey, Check) {
  struct Case {
    std::string_view key;
    bool valid;
  };
  // As the cases fix it, the item part fits in u32, may carry one leading '+' and may have leading
  // zeros. An optional ":" part must be a signed value within the i32 range, and "-0" is allowed.
  // No spaces, second colon, lone sign or decimal point is allowed.
  const Case cases[] = {
      {"12345", true},
      {"12345:-3", true},
      {"0:-2147483648", true},
      {"+7:-0", true},
      {"007", true},
      {"4294967295:2147483647", true},
      {"1:+5", true},
      {"4294967296", false},
      {"99999999999999999999999", false},
      {"1:2147483648", false},
      {"1:-2147483649", false},
      {"12:", false},
      {"abc", false},
      {"-1", false},
      {"", false},
      {"+", false},
      {":1", false},
      {"1:+", false},
      {"1:-", false},
      {"1:+-1", false},
      {"++1", false},
      {"1:2:3", false},
      {" 1", false},
      {"1 ", false},
      {"1: 2", false},
      {"1.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prices::valid_row_key(c.key), c.valid) << c.key;
}

TEST(MarketList, Reads) {
  // Unknown members ("extra", "x") are ignored and the entry key is not checked here. A missing
  // generated reads as 0 in both the object form and a two-element array entry.
  auto list = prices::read_market_list(R"({
    "format": 1, "extra": [1, 2],
    "markets": [
      {"key": "US-A-Horde", "path": "us/a.json", "generated": -9223372036854775808, "x": 1},
      {"path": "eu/b.json", "key": "not checked here"},
      ["KR-C-Neutral", "kr/c.json", 5],
      ["TW-D-Horde", "tw/d.json"]
    ]})");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (MarketList{1,
                               {{"US-A-Horde", "us/a.json", INT64_MIN},
                                {"not checked here", "eu/b.json", 0},
                                {"KR-C-Neutral", "kr/c.json", 5},
                                {"TW-D-Horde", "tw/d.json", 0}}}));
  // A format of 4294967295, the u32 maximum, is accepted; with no markets member the list is
  // empty.
  EXPECT_EQ(prices::read_market_list(R"({"format": 4294967295})"), (MarketList{4294967295u, {}}));
  // The array form may stop after format; "[]" and a third element are errors, as the next test
  // shows.
  EXPECT_EQ(prices::read_market_list("[7]"), (MarketList{7, {}}));
}

TEST(MarketList, Errors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // 4294967296 is one past the u32 maximum, and 9223372036854775808 is one past the i64 maximum.
  const Case cases[] = {
      {R"({"markets": []})", "missing field `format`"},
      {R"({"format": 1, "format": 1})", "duplicate field `format`"},
      {R"({"format": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"format": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"format": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct MarketList"},
      {"[]", "invalid length 0, expected struct MarketList with 2 elements"},
      {"[1, [], 3]", "invalid length 3, expected struct MarketList with 2 elements"},
      {R"({"format": 1, "markets": {}})", "invalid type: map, expected a sequence"},
      {R"({"format": 1, "markets": [5]})",
       "invalid type: integer `5`, expected struct MarketEntry"},
      {R"({"format": 1, "markets": [["US-A-Horde"]]})",
       "invalid length 1, expected struct MarketEntry with 3 elements"},
      {R"({"format": 1, "markets": [{"key": "k"}]})", "missing field `path`"},
      {R"({"format": 1, "markets": [{"key": "k", "path": 3}]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"format": 1, "markets": [{"key": "k", "path": "p", "generated": 9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = prices::read_market_list(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The document rules of the JSON reader apply.
  EXPECT_FALSE(prices::read_market_list(R"({"format": 1} {})"));
  // A UTF-8 byte order mark before the document is refused, just as trailing content is refused on
  // the line above.
  EXPECT_FALSE(prices::read_market_list("\xEF\xBB\xBF{\"format\": 1}"));
}

namespace {

std::string current_file(std::string_view columns, std::string_view rows,
                         std::string_view generated = "7") {
  // Doubled braces in the fmt pattern are literal braces; the three pieces are pasted in as raw
  // JSON text, so a case can pass any value, even an invalid one.
  return fmt::format(R"({{"format": 1, "market": "US-A-Horde", "columns": {}, "rows": {},
                          "generated": {}}})",
                     columns, rows, generated);
}

MarketPrices parsed(const std::string& bytes) {
  auto r = prices::parse_current(bytes);
  // On failure the error is reported through the expectation and a default MarketPrices is
  // returned, so the caller's own comparisons still run and report as well.
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : MarketPrices{};
}

}  // namespace

TEST(CurrentJson, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Format is checked before the market. Any format that is not a non-negative integer fitting u64
  // (1.0, 1e0, 2^64, -1, "1", or no format at all) is reported as 0. A market that is missing or
  // not a string shows as "". The key column must be the exact string "key" in an array.
  const Case cases[] = {
      {"[]", "unsupported current.json format 0"},
      {R"({"format": 1.0, "market": "US-A-Horde", "columns": ["key"]})",
       "unsupported current.json format 0"},
      {R"({"format": 1e0})", "unsupported current.json format 0"},
      {R"({"format": 2, "market": "US-A-Horde", "columns": ["key"]})",
       "unsupported current.json format 2"},
      {R"({"format": 18446744073709551615})",
       "unsupported current.json format 18446744073709551615"},
      {R"({"format": 18446744073709551616})", "unsupported current.json format 0"},
      {R"({"format": -1})", "unsupported current.json format 0"},
      {R"({"format": "1"})", "unsupported current.json format 0"},
      {R"({"market": "US-A-Horde", "columns": ["key"]})", "unsupported current.json format 0"},
      // A later member replaces an earlier one of the same name.
      {R"({"format": 1, "format": 3})", "unsupported current.json format 3"},
      {R"({"format": 1, "columns": ["key"]})", R"(bad market key "")"},
      {R"({"format": 1, "market": 5})", R"(bad market key "")"},
      {R"({"format": 1, "market": "us-X-Horde"})", R"(bad market key "us-X-Horde")"},
      {R"({"format": 1, "market": "a\"b\\c\td\re\nf\u0001g\u007fh\u0085i\u00e9"})",
       "bad market key \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}h\\u{85}i\xC3\xA9\""},
      {R"({"format": 1, "market": "US-A-Horde"})", "no key column"},
      {R"({"format": 1, "market": "US-A-Horde", "columns": {"key": 0}})", "no key column"},
      {R"({"format": 1, "market": "US-A-Horde", "columns": ["Key", "value", 0]})", "no key column"},
  };
  // Each failure is of kind Prices and carries the exact text of its case.
  for (const auto& c : cases) {
    auto r = prices::parse_current(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Prices);
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // display() puts "price data: " before the text.
  EXPECT_EQ(prices::parse_current("{}").error().display(),
            "price data: unsupported current.json format 0");

  // The JSON reader's message follows "bad JSON: ".
  const std::string bad_json[] = {
      "{",
      current_file(R"(["key"])", "[]") + " 1",
      "\xEF\xBB\xBF" + current_file(R"(["key"])", "[]"),
      current_file(R"(["key"])", std::string(127, '[') + std::string(127, ']')),
      current_file(R"(["key", "value"])", R"([["1", 1e400]])"),
  };
  // The inputs are unclosed, followed by trailing content, led by a byte order mark, nested 128
  // levels deep, and holding 1e400, which is beyond double range. Each message must have text
  // after the 10-character prefix "bad JSON: ".
  for (const auto& text : bad_json) {
    auto r = prices::parse_current(text);
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_TRUE(r.error().text().starts_with("bad JSON: ")) << r.error().text();
    EXPECT_GT(r.error().text().size(), 10u);
  }
  // 126 levels of rows inside the top level still read: 127 in all.
  EXPECT_TRUE(prices::parse_current(
      current_file(R"(["key"])", std::string(126, '[') + std::string(126, ']'))));
}

TEST(CurrentJson, ReadsTable) {
  // Members may come in any order, unknown members such as "x" are ignored, and the column name
  // soldPerDay fills sold_per_day.
  auto p = parsed(R"({"generated": -5, "rows": [["12345", 1, 2, 3, 0.5]], "x": {"y": 1},
      "columns": ["key", "value", "min", "qty", "soldPerDay"], "market": "EU-Kazzak-Alliance",
      "format": 1})");
  EXPECT_EQ(p, (MarketPrices{"EU-Kazzak-Alliance", -5, {{"12345", 1, 2, 3, 0.5}}}));

  // Columns in another order, a number among them that does not count, a
  // repeated name whose first place counts, and names that do not match.
  p = parsed(current_file(R"(["value", 7, "key", "Min", "qty", "qty"])",
                          R"([[5, "12:3", 6, 8, 9], [1, "13"]])"));
  // The non-string 7 is left out before positions are counted, giving names value, key, Min, qty,
  // qty. In the first row the key "12:3" sits at place 1, value 5 at place 0 and qty 8 at place 3;
  // the 9 under the second qty is ignored, and Min matches nothing.
  EXPECT_EQ(p.rows, (std::vector<PriceRow>{{"12:3", 5, std::nullopt, 8, std::nullopt},
                                           {"13", 1, std::nullopt, std::nullopt, std::nullopt}}));

  // Rows: short ones, wrong kinds and bad keys dropped without a word.
  p = parsed(current_file(R"(["key", "value", "min"])",
                          R"([["12:3", 5], 5, "x", {"key": "1"}, [], [12], [null, 1],
                              ["12:"], ["abc"], ["4294967296"], ["-1"], ["1:2:3"],
                              ["0:-2147483648", 1, 2, 3], ["+7:-0"]])"));
  // Kept: "12:3" with min absent because the row is short, and "0:-2147483648", whose fourth cell
  // 3 lies past the three columns. Dropped: every row that is not an array, rows whose first cell
  // is not a string, and rows with bad keys.
  EXPECT_EQ(p.rows, (std::vector<PriceRow>{
                        {"12:3", 5, std::nullopt, std::nullopt, std::nullopt},
                        {"0:-2147483648", 1, 2, std::nullopt, std::nullopt},
                        {"+7:-0", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));

  // Of repeated members the last counts, rows read by the last columns
  // however the members are ordered.
  const std::string_view head = R"({"format": 1, "market": "US-A-Horde", )";
  // In the third case the last rows is 5, not an array, so the earlier valid rows do not count and
  // the result is empty.
  const std::pair<std::string_view, std::vector<PriceRow>> orders[] = {
      {R"("columns": ["key", "value"], "rows": [["1", 2]], "rows": [["3", 4]]})",
       {{"3", 4, std::nullopt, std::nullopt, std::nullopt}}},
      {R"("columns": ["key", "value"], "rows": [[3, "4"]], "columns": ["value", "key"]})",
       {{"4", 3, std::nullopt, std::nullopt, std::nullopt}}},
      {R"("columns": ["key"], "rows": [["1"]], "rows": 5, "columns": ["value", "key"]})", {}},
      {R"("rows": [["1"]], "columns": ["key"], "rows": [[2, "5"]], "columns": ["value", "key"]})",
       {{"5", 2, std::nullopt, std::nullopt, std::nullopt}}},
  };
  for (const auto& [members, want] : orders) {
    EXPECT_EQ(parsed(std::string(head) + std::string(members)).rows, want) << members;
  }

  // `rows` that is not an array, or missing, means no rows.
  EXPECT_TRUE(parsed(current_file(R"(["key"])", R"({"a": 1})")).rows.empty());
  EXPECT_TRUE(parsed(R"({"format": 1, "market": "US-A-Horde", "columns": ["key"]})").rows.empty());
}

TEST(CurrentJson, Generated) {
  struct Case {
    std::string_view text;
    int64_t generated;
  };
  // Only an integer token within i64 is taken; one past either limit, a decimal, an exponent, a
  // string or null all give 0, as does a missing member.
  const Case cases[] = {
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"5.0", 0},
      {"5e0", 0},
      {"\"5\"", 0},
      {"null", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(current_file(R"(["key"])", "[]", c.text)).generated, c.generated) << c.text;
  }
  EXPECT_EQ(parsed(R"({"format": 1, "market": "US-A-Horde", "columns": ["key"]})").generated, 0);
}

TEST(CurrentJson, CellConversions) {
  struct Amount {
    std::string_view cell;
    std::optional<uint64_t> value;
  };
  // Negative amounts clamp to 0 and fractions round half away from zero: 2.5 gives 3 and 3.5 gives
  // 4. Amounts past u64 saturate. 1.8446744073709550e19 is the largest double below 2^64,
  // 18446744073709549568, while ...552e19 rounds to 2^64 itself and saturates. Values that are not
  // numbers are absent.
  const Amount amounts[] = {
      {"5", 5},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"-7", 0},
      {"-9223372036854775808", 0},
      {"2.5", 3},
      {"3.5", 4},
      {"-2.5", 0},
      {"-0.4", 0},
      {"0.5", 1},
      {"2.49", 2},
      {"7.0", 7},
      {"1e3", 1000},
      {"1e30", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"-18446744073709551616", 0},
      {"1.8446744073709550e19", 18446744073709549568u},
      {"1.8446744073709552e19", UINT64_MAX},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  struct Sold {
    std::string_view cell;
    std::optional<double> value;
  };
  // A negative sold count is absent rather than clamped; other numbers, including 2^64, are kept
  // as doubles.
  const Sold solds[] = {
      {"-0.5", std::nullopt},
      {"-1", std::nullopt},
      {"0", 0.0},
      {"3", 3.0},
      {"0.125", 0.125},
      {"1e308", 1e308},
      {"18446744073709551616", 18446744073709551616.0},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
  };
  // One row per case, the cell in every amount column.
  std::string rows = "[";
  // Each amount row puts the same cell under value, min and qty, so one case checks all three
  // columns.
  for (const auto& a : amounts) rows += fmt::format(R"(["1", {0}, {0}, {0}],)", a.cell);
  for (const auto& s : solds) rows += fmt::format(R"(["2", null, null, null, {}],)", s.cell);
  // Two extra rows follow, one holding negative zero and one short row, which is why the count
  // below adds 2.
  rows += R"(["3", 1, 2, 3, -0.0], ["4", 1, 2]])";
  auto p = parsed(current_file(R"(["key", "value", "min", "qty", "soldPerDay"])", rows));
  // No case row may be dropped, otherwise the index i below would pair a row with the wrong case.
  ASSERT_EQ(p.rows.size(), std::size(amounts) + std::size(solds) + 2);
  for (size_t i = 0; i < std::size(amounts); ++i) {
    const auto& row = p.rows[i];
    EXPECT_EQ(row.value, amounts[i].value) << amounts[i].cell;
    EXPECT_EQ(row.min, amounts[i].value) << amounts[i].cell;
    EXPECT_EQ(row.qty, amounts[i].value) << amounts[i].cell;
    EXPECT_EQ(row.sold_per_day, std::nullopt);
  }
  for (size_t i = 0; i < std::size(solds); ++i) {
    EXPECT_EQ(p.rows[std::size(amounts) + i].sold_per_day, solds[i].value) << solds[i].cell;
  }
  // Negative zero is kept as it is.
  const auto& negative_zero = p.rows[p.rows.size() - 2].sold_per_day;
  ASSERT_TRUE(negative_zero);
  EXPECT_TRUE(std::signbit(*negative_zero));
  // Cells beyond the end of a row are absent.
  EXPECT_EQ(p.rows.back(), (PriceRow{"4", 1, 2, std::nullopt, std::nullopt}));
}

TEST(CurrentJson, ColumnNames) {
  auto v = json::parse(R"(["value", 7, "key", null, ["min"], "value"])");
  // Only string entries are kept, in their order and with repeats; a value that is not an array
  // gives no names.
  EXPECT_EQ(prices::column_names(*v), (std::vector<std::string>{"value", "key", "value"}));
  EXPECT_TRUE(prices::column_names(*json::parse(R"({"key": 1})")).empty());
}
