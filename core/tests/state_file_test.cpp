// state.json: its exact bytes and every reading rule.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "state/state.hpp"
#include "state/state_file.hpp"

namespace tw = tallowmarch;
using tw::State;
using tw::UploadStatus;

namespace {

// The exact text to_json gives a default State: two-space indent, fields in a fixed order, unset
// optionals written as null and no trailing newline. "session" is absent, so an unset file session
// is left out rather than written as null.
constexpr std::string_view kDefault =
    "{\n"
    "  \"settings\": {\n"
    "    \"share\": true,\n"
    "    \"paths\": [],\n"
    "    \"staging\": false,\n"
    "    \"auto_update\": true,\n"
    "    \"site_url\": null,\n"
    "    \"ingest_url\": null,\n"
    "    \"prices_url\": null\n"
    "  },\n"
    "  \"account\": null,\n"
    "  \"uploads\": {},\n"
    "  \"markets_etag\": null,\n"
    "  \"markets\": {},\n"
    "  \"last_download\": null\n"
    "}";

// One upload record in object form, with every required field and no "note". The "record ok" case
// accepts it as it is.
constexpr std::string_view kRecord =
    R"({"uuid":"u","market":"EU-Realm-Horde","time":10,"auctions":5,"status":"pending","attempts":1,"at":11})";

// Wraps a record as the only entry, under key "s1", of the uploads map. Each case then tests one
// record's reading rules while every other field takes its default.
std::string with_upload(std::string_view record) {
  return std::string(R"({"uploads":{"s1":)") + std::string(record) + "}}";
}

// Every form a field can take: each optional set and unset, every string
// escape, a path that is not UTF-8, negative zero, the integer limits, empty
// keys and empty containers.
State rich_state() {
  State s;
  // Each boolean is set opposite to its default, so kRichBytes can only match if every flag is
  // written from the state.
  s.settings.share = false;
#if defined(_WIN32)
  // What is not text in a UTF-16 path: unpaired surrogates.
  const std::filesystem::path not_text = L"/not-utf8/\xDC00\xD800";
#else
  // Bytes that are not valid UTF-8. kRichBytes expects each one written as the replacement
  // character, so this path is the one field that does not read back as it was set.
  const std::filesystem::path not_text = "/not-utf8/\xff\x80";
#endif
  // The third path holds a tab, written as the short escape \t, and a non-ASCII character, written
  // unescaped.
  s.settings.paths = {"/plain", not_text, u8"/tab\there/\u00e9"};
  s.settings.staging = true;
  s.settings.auto_update = false;
  // Set but empty, so it writes "" and stays distinct from the null of the unset site_url.
  s.settings.ingest_url = "";
  s.settings.prices_url = "https://p.example/v1/\xe2\x82\xac";
  s.account = "\"quoted\" \\ \b\f\n\r\t\x1f\x7f/";
  s.uploads[""] = {"uuid-0", "EU-A-Horde", INT64_MIN, INT64_MAX, UploadStatus::Pending,
                   0,        -1,           "\x01\x02"};
  // The key holds a newline, escaped as \n even in an object key. The note is set to empty, so it
  // writes "note": "" rather than omitting the field.
  s.uploads["id\n2"] = {"", "", 0, 0, UploadStatus::Duplicate, 1, 0, ""};
  // An unset note drops the "note" key entirely, unlike the other optionals, which are written as
  // null.
  s.uploads["id3"] = {"u3", "m", 1, 2, UploadStatus::Uploaded, 3, 4, std::nullopt};
  tw::MarketCache a;
  a.path = "eu/a/current.json";
  a.etag = "W/\"0\"";
  a.fetched_at = INT64_MIN;
  // Rows are key, value, min, qty, sold_per_day. -0.0 is written as -0.0 and 5e-324 is the
  // smallest subnormal. 1e21 is written as 1e+21, 123456789.125 is an exact binary fraction, and
  // 0.1 must come out in its shortest form.
  a.prices = tw::PriceTable(
      tw::MarketPrices{"EU-A-Horde",
                       INT64_MAX,
                       {
                           {"1", UINT64_MAX, 0, std::nullopt, -0.0},
                           {"2:-5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                           {"3", 0, 1, 2, 5e-324},
                           {"4", 9, 9, 9, 1e21},
                           {"5", std::nullopt, 7, std::nullopt, 123456789.125},
                           {"6", 1, std::nullopt, 1, 0.1},
                       }});
  s.markets["EU-A-Horde"] = a;
  tw::MarketCache b;
  b.path = "";
  // A market with an empty key and only an empty path. It is written before "EU-A-Horde" because
  // map keys come out sorted. Its default prices are written as key "", generated 0 and no rows,
  // with fetched_at 0 and etag null.
  s.markets[""] = b;
  s.last_download = INT64_MIN;
  return s;
}

// The bytes are sorted by key, which also orders uploads: "" < "id\n2" < "id3", since the newline
// (10) sorts below '3' (51).
constexpr std::string_view kRichBytes =
    "{\n"
    "  \"settings\": {\n"
    "    \"share\": false,\n"
    "    \"paths\": [\n"
    "      \"/plain\",\n"
    "      \"/not-utf8/\xef\xbf\xbd\xef\xbf\xbd\",\n"
    "      \"/tab\\there/\xc3\xa9\"\n"
    "    ],\n"
    "    \"staging\": true,\n"
    "    \"auto_update\": false,\n"
    "    \"site_url\": null,\n"
    "    \"ingest_url\": \"\",\n"
    "    \"prices_url\": \"https://p.example/v1/\xe2\x82\xac\"\n"
    "  },\n"
    "  \"account\": \"\\\"quoted\\\" \\\\ \\b\\f\\n\\r\\t\\u001f\x7f/\",\n"
    "  \"uploads\": {\n"
    "    \"\": {\n"
    "      \"uuid\": \"uuid-0\",\n"
    "      \"market\": \"EU-A-Horde\",\n"
    "      \"time\": -9223372036854775808,\n"
    "      \"auctions\": 9223372036854775807,\n"
    "      \"status\": \"pending\",\n"
    "      \"attempts\": 0,\n"
    "      \"at\": -1,\n"
    "      \"note\": \"\\u0001\\u0002\"\n"
    "    },\n"
    "    \"id\\n2\": {\n"
    "      \"uuid\": \"\",\n"
    "      \"market\": \"\",\n"
    "      \"time\": 0,\n"
    "      \"auctions\": 0,\n"
    "      \"status\": \"duplicate\",\n"
    "      \"attempts\": 1,\n"
    "      \"at\": 0,\n"
    "      \"note\": \"\"\n"
    "    },\n"
    "    \"id3\": {\n"
    "      \"uuid\": \"u3\",\n"
    "      \"market\": \"m\",\n"
    "      \"time\": 1,\n"
    "      \"auctions\": 2,\n"
    "      \"status\": \"uploaded\",\n"
    "      \"attempts\": 3,\n"
    "      \"at\": 4\n"
    "    }\n"
    "  },\n"
    "  \"markets_etag\": null,\n"
    "  \"markets\": {\n"
    "    \"\": {\n"
    "      \"path\": \"\",\n"
    "      \"etag\": null,\n"
    "      \"fetched_at\": 0,\n"
    "      \"prices\": {\n"
    "        \"key\": \"\",\n"
    "        \"generated\": 0,\n"
    "        \"rows\": []\n"
    "      }\n"
    "    },\n"
    "    \"EU-A-Horde\": {\n"
    "      \"path\": \"eu/a/current.json\",\n"
    "      \"etag\": \"W/\\\"0\\\"\",\n"
    "      \"fetched_at\": -9223372036854775808,\n"
    "      \"prices\": {\n"
    "        \"key\": \"EU-A-Horde\",\n"
    "        \"generated\": 9223372036854775807,\n"
    "        \"rows\": [\n"
    "          {\n"
    "            \"key\": \"1\",\n"
    "            \"value\": 18446744073709551615,\n"
    "            \"min\": 0,\n"
    "            \"qty\": null,\n"
    "            \"sold_per_day\": -0.0\n"
    "          },\n"
    "          {\n"
    "            \"key\": \"2:-5\",\n"
    "            \"value\": null,\n"
    "            \"min\": null,\n"
    "            \"qty\": null,\n"
    "            \"sold_per_day\": null\n"
    "          },\n"
    "          {\n"
    "            \"key\": \"3\",\n"
    "            \"value\": 0,\n"
    "            \"min\": 1,\n"
    "            \"qty\": 2,\n"
    "            \"sold_per_day\": 5e-324\n"
    "          },\n"
    "          {\n"
    "            \"key\": \"4\",\n"
    "            \"value\": 9,\n"
    "            \"min\": 9,\n"
    "            \"qty\": 9,\n"
    "            \"sold_per_day\": 1e+21\n"
    "          },\n"
    "          {\n"
    "            \"key\": \"5\",\n"
    "            \"value\": null,\n"
    "            \"min\": 7,\n"
    "            \"qty\": null,\n"
    "            \"sold_per_day\": 123456789.125\n"
    "          },\n"
    "          {\n"
    "            \"key\": \"6\",\n"
    "            \"value\": 1,\n"
    "            \"min\": null,\n"
    "            \"qty\": 1,\n"
    "            \"sold_per_day\": 0.1\n"
    "          }\n"
    "        ]\n"
    "      }\n"
    "    }\n"
    "  },\n"
    "  \"last_download\": -9223372036854775808\n"
    "}";

}  // namespace

TEST(StateFile, DefaultBytes) {
  // Compared byte for byte, so any change to layout, field order or null handling fails here.
  EXPECT_EQ(tw::state::to_json(State{}), kDefault);
}

TEST(StateFile, FullStateBytesAndRoundTrip) {
  State s;
  s.settings.share = false;
  // The second path holds quotes and a backslash, each written escaped.
  s.settings.paths = {"/games/World of Warcraft/_retail_", "/x/\"q\"\\"};
  s.settings.site_url = "http://127.0.0.1:1";
  s.file_session = "tok";
  s.account = "Player\x01";
  // 4294967295 is the largest u32, the top of the attempts range. The "attempts too large" case
  // rejects one more. "b" is inserted before "a" but written after it, because the map orders by
  // key, not by insertion.
  s.uploads["b"] = {"uuid-b", "EU-A-Horde", -5, 3, UploadStatus::Refused, 4294967295u,
                    7,        "bad\tdata"};
  // The note is unset, so record "a" has no "note" line while "b" does.
  s.uploads["a"] = {"uuid-a", "US-B-Alliance", 9, 0, UploadStatus::Skipped, 0, 8, std::nullopt};
  s.markets_etag = "\"e1\"";
  tw::MarketCache m;
  m.path = "eu/a/current.json";
  m.fetched_at = 100;
  m.prices =
      tw::PriceTable(tw::MarketPrices{"EU-A-Horde", 99, {{"123:-3", 5, std::nullopt, 7, 0.25}}});
  s.markets["EU-A-Horde"] = m;
  s.last_download = 1234;

  const std::string text = tw::state::to_json(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"settings\": {\n"
            "    \"share\": false,\n"
            "    \"paths\": [\n"
            "      \"/games/World of Warcraft/_retail_\",\n"
            "      \"/x/\\\"q\\\"\\\\\"\n"
            "    ],\n"
            "    \"staging\": false,\n"
            "    \"auto_update\": true,\n"
            "    \"site_url\": \"http://127.0.0.1:1\",\n"
            "    \"ingest_url\": null,\n"
            "    \"prices_url\": null\n"
            "  },\n"
            "  \"session\": \"tok\",\n"
            "  \"account\": \"Player\\u0001\",\n"
            "  \"uploads\": {\n"
            "    \"a\": {\n"
            "      \"uuid\": \"uuid-a\",\n"
            "      \"market\": \"US-B-Alliance\",\n"
            "      \"time\": 9,\n"
            "      \"auctions\": 0,\n"
            "      \"status\": \"skipped\",\n"
            "      \"attempts\": 0,\n"
            "      \"at\": 8\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"uuid\": \"uuid-b\",\n"
            "      \"market\": \"EU-A-Horde\",\n"
            "      \"time\": -5,\n"
            "      \"auctions\": 3,\n"
            "      \"status\": \"refused\",\n"
            "      \"attempts\": 4294967295,\n"
            "      \"at\": 7,\n"
            "      \"note\": \"bad\\tdata\"\n"
            "    }\n"
            "  },\n"
            "  \"markets_etag\": \"\\\"e1\\\"\",\n"
            "  \"markets\": {\n"
            "    \"EU-A-Horde\": {\n"
            "      \"path\": \"eu/a/current.json\",\n"
            "      \"etag\": null,\n"
            "      \"fetched_at\": 100,\n"
            "      \"prices\": {\n"
            "        \"key\": \"EU-A-Horde\",\n"
            "        \"generated\": 99,\n"
            "        \"rows\": [\n"
            "          {\n"
            "            \"key\": \"123:-3\",\n"
            "            \"value\": 5,\n"
            "            \"min\": null,\n"
            "            \"qty\": 7,\n"
            "            \"sold_per_day\": 0.25\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"last_download\": 1234\n"
            "}");

  // Each field is compared on its own so a failure names the one that differs. The last check
  // shows that reading and then rewriting the writer's own output gives the same bytes.
  auto back = tw::state::from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->settings, s.settings);
  EXPECT_EQ(back->file_session, s.file_session);
  EXPECT_EQ(back->account, s.account);
  EXPECT_EQ(back->uploads, s.uploads);
  EXPECT_EQ(back->markets_etag, s.markets_etag);
  EXPECT_EQ(back->markets, s.markets);
  EXPECT_EQ(back->last_download, s.last_download);
  EXPECT_EQ(tw::state::to_json(*back), text);
}

TEST(StateFile, EveryFieldFormWritesAndReadsBack) {
  const State s = rich_state();
  const std::string text = tw::state::to_json(s);
  EXPECT_EQ(text, kRichBytes);

  auto back = tw::state::from_json(text);
  ASSERT_TRUE(back) << back.error();
  tw::Settings settings = s.settings;
  // The rest of the settings read back equal; only this path changes, to what was written.
  settings.paths[1] = u8"/not-utf8/\uFFFD\uFFFD";  // as written
  EXPECT_EQ(back->settings, settings);
  // Unset in rich_state, so no "session" key is written, and it reads back unset.
  EXPECT_EQ(back->file_session, std::nullopt);
  EXPECT_EQ(back->account, s.account);
  EXPECT_EQ(back->uploads, s.uploads);
  EXPECT_EQ(back->markets_etag, std::nullopt);
  EXPECT_EQ(back->markets, s.markets);
  // The markets equality cannot see the sign, since -0.0 == 0.0. signbit checks that the negative
  // zero survived the round trip.
  EXPECT_TRUE(std::signbit(*back->markets.at("EU-A-Horde").prices->rows[0].sold_per_day));
  EXPECT_EQ(back->last_download, s.last_download);
  EXPECT_EQ(tw::state::to_json(*back), text);
}

TEST(StateFile, ReadingRules) {
  struct Case {
    const char* what;
    std::string input;
    const char* error;  // nullptr: accepted
  };
  // The outer object plus 126 arrays make 127 levels, which is accepted. too_deep has 128 and must
  // fail with "recursion limit".
  const std::string deep =
      std::string(R"({"x":)") + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep =
      std::string(R"({"x":)") + std::string(127, '[') + std::string(127, ']') + "}";
  // Each expected error is matched as a substring of the message. Duplicate struct fields fail,
  // but values under unknown keys are skipped unread, even 1e400 or a 310-digit number. The same
  // number in a field that is read fails ("expected i64", "expected f64"). Records and caches may
  // also be arrays: a record without its trailing note has 7 elements, but 6 are too few.
  const Case cases[] = {
      {"empty object", "{}", nullptr},
      {"zero bytes", "", "unexpected end of input"},
      {"null", "null", "invalid type: null, expected struct State"},
      {"trailing white space", "{} \n\t\r\n", nullptr},
      {"second value", "{} {}", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"unknown keys anywhere", R"({"zz":[1,{"a":null}],"settings":{"new":1}})", nullptr},
      {"settings twice", R"({"settings":{},"settings":{}})", "duplicate field `settings`"},
      {"share null", R"({"settings":{"share":null}})", "invalid type: null"},
      {"paths null", R"({"settings":{"paths":null}})", "invalid type: null"},
      {"uploads null", R"({"uploads":null})", "invalid type: null"},
      {"uploads as array", R"({"uploads":[]})", "invalid type: sequence, expected a map"},
      {"record ok", with_upload(kRecord), nullptr},
      {"record as array without note", with_upload(R"(["u","m",1,2,"uploaded",0,3])"), nullptr},
      {"record array too short", with_upload(R"(["u","m",1,2,"uploaded",0])"),
       "invalid length 6, expected struct UploadRecord with 8 elements"},
      {"record missing attempts",
       with_upload(R"({"uuid":"u","market":"m","time":1,"auctions":2,"status":"pending","at":3})"),
       "missing field `attempts`"},
      {"status failed", with_upload(R"(["u","m",1,2,"failed",0,3])"),
       "unknown variant `failed`, expected one of `pending`, `uploaded`, `duplicate`, `refused`, "
       "`skipped`"},
      {"status as object", with_upload(R"(["u","m",1,2,{"refused":null},0,3])"), nullptr},
      {"time with fraction", with_upload(R"(["u","m",1.5,2,"pending",0,3])"), "floating point"},
      {"time with exponent", with_upload(R"(["u","m",1e3,2,"pending",0,3])"), "floating point"},
      {"attempts negative", with_upload(R"(["u","m",1,2,"pending",-1,3])"), "expected u32"},
      {"attempts too large", with_upload(R"(["u","m",1,2,"pending",4294967296,3])"),
       "expected u32"},
      {"time beyond 64 bits", with_upload(R"(["u","m",9223372036854775808,2,"pending",0,3])"),
       "expected i64"},
      {"uuid null", with_upload(R"([null,"m",1,2,"pending",0,3])"), "invalid type: null"},
      {"note null", with_upload(R"(["u","m",1,2,"pending",0,3,null])"), nullptr},
      {"market cache array too short", R"({"markets":{"K":["p",null,1]}})",
       "invalid length 3, expected struct MarketCache with 4 elements"},
      {"market cache without prices", R"({"markets":{"K":{"path":"p","fetched_at":1}}})",
       "missing field `prices`"},
      {"last_download null", R"({"last_download":null})", nullptr},
      {"state as array", R"([{"share":false}, "tok", "acct"])", nullptr},
      {"too large for a double, unread", R"({"x":1e400,"settings":{"zz":[-1e999]}})", nullptr},
      {"310-digit integer, unread", R"({"x":1)" + std::string(309, '0') + "}", nullptr},
      {"too large for a double, read", R"({"last_download":1e400})", "expected i64"},
      {"too large for a double in a price row",
       R"({"markets":{"K":{"path":"p","fetched_at":1,"prices":{"key":"K","generated":1,"rows":[)"
       R"({"key":"1","value":1,"min":1,"qty":1,"sold_per_day":1e400}]}}}})",
       "expected f64"},
      {"127 levels", deep, nullptr},
      {"128 levels", too_deep, "recursion limit"},
  };
  // There are three outcomes. A nullptr error must parse; a parse that succeeds where an error is
  // expected is reported as "accepted"; and a failure must contain the expected text.
  for (const auto& c : cases) {
    auto r = tw::state::from_json(c.input);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else if (r) {
      ADD_FAILURE() << c.what << ": accepted";
    } else {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

TEST(StateFile, ReadingDefaultsAndLaterDuplicatesWin) {
  // Inside a map a repeated key is allowed and the later entry replaces the earlier one. This
  // differs from a repeated struct field such as "settings", which is an error.
  auto r = tw::state::from_json(
      R"({"settings":{"share":false},"uploads":{"s":["u1","m",1,2,"pending",0,3],"s":["u2","m",1,2,"uploaded",0,3,"n"]}})");
  ASSERT_TRUE(r) << r.error();
  // Only share is given. The remaining settings take their defaults: staging false, auto_update
  // true, no paths and no site_url.
  EXPECT_FALSE(r->settings.share);
  EXPECT_FALSE(r->settings.staging);
  EXPECT_TRUE(r->settings.auto_update);
  EXPECT_TRUE(r->settings.paths.empty());
  EXPECT_FALSE(r->settings.site_url);
  ASSERT_EQ(r->uploads.size(), 1u);
  EXPECT_EQ(r->uploads.at("s").uuid, "u2");
  EXPECT_EQ(r->uploads.at("s").note, "n");

  // Read by position, a State starts with settings, then the file session, then the account. Later
  // positions left out take their defaults.
  auto arr = tw::state::from_json(R"([{"share":false}, "tok", "acct"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->file_session, "tok");
  EXPECT_EQ(arr->account, "acct");
  EXPECT_TRUE(arr->uploads.empty());
}

// What stands for the file form between saves: the digest of the state's
// summary, which follows every byte of the file form but the price tables',
// and a table's serial, which is new whenever a table is made. The digest
// does not depend on how its bytes were cut into pieces.
TEST(StateFile, SummaryFollowsTheFileForm) {
  const State base = rich_state();
  // Feeds the bytes to one Digest in slices of `piece`; substr cuts the last slice short. For 100
  // bytes and a piece of 7, that is 14 slices of 7 and one of 2.
  const auto digest_of = [](std::string_view bytes, size_t piece) {
    tw::state::Digest d;
    for (size_t at = 0; at < bytes.size(); at += piece) d.update(bytes.substr(at, piece));
    return d.finish();
  };
  const std::string summary = tw::state::summary_json(base);
  // Slices of 1 byte, 7 bytes, 65536 bytes and the whole summary at once must all agree with
  // summary_digest.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, summary.size()}) {
    EXPECT_EQ(digest_of(summary, piece), tw::state::summary_digest(base)) << piece;
  }
  // A copied State keeps the digest, so copying a price table keeps its serial.
  EXPECT_EQ(tw::state::summary_digest(base), tw::state::summary_digest(State(base)));

  // Builds a new PriceTable from changed rows. The new table's serial alone changes the digest,
  // even though rows are not part of the summary.
  const auto with_rows = [](State& s, auto change) {
    tw::MarketPrices table = *s.markets.at("EU-A-Horde").prices;
    change(table.rows);
    s.markets.at("EU-A-Horde").prices = tw::PriceTable(std::move(table));
  };
  struct Case {
    const char* name;
    std::function<void(State&)> change;
  } const cases[] = {
      {"path spelled with a doubled slash", [](State& s) { s.settings.paths[0] = "//plain"; }},
      {"negative zero made positive",
       [&](State& s) { with_rows(s, [](auto& rows) { rows[0].sold_per_day = 0.0; }); }},
      {"one row's value", [&](State& s) { with_rows(s, [](auto& rows) { rows[5].value = 2; }); }},
      {"a market's etag", [](State& s) { s.markets.at("EU-A-Horde").etag = "\"1\""; }},
      {"an upload's note", [](State& s) { s.uploads.at("id3").note = "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State changed = base;
    c.change(changed);
    // Asserted first so that each case really changes the file form before its digest is compared.
    ASSERT_NE(tw::state::to_json(changed), tw::state::to_json(base));
    EXPECT_NE(tw::state::summary_digest(base), tw::state::summary_digest(changed));
  }

  // The rows are no part of the summary: only the table's serial is.
  State big = base;
  with_rows(big, [](auto& rows) {
    for (int i = 0; i < 5000; ++i) rows.push_back({std::to_string(i), 1, 2, 3, 0.5});
  });
  // The summary grows by less than 64 bytes for 5000 added rows. The bytes of the rows take no
  // part in it; only the new table's serial does.
  EXPECT_LT(tw::state::summary_json(big).size(), tw::state::summary_json(base).size() + 64);
  // The same piece-independence on the full file form of a large state, in 4 KiB and 1 MiB slices.
  EXPECT_EQ(digest_of(tw::state::to_json(big), 4096), digest_of(tw::state::to_json(big), 1 << 20));
}
