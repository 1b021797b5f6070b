/*
 * Tests the JSON layer: a parser that builds a value tree, typed readers for integers and floats,
 * record descriptions that read a struct from its object or array form and write it through a
 * pretty writer, a reader that reads records while it parses, and, when TALLOWMARCH_FAST_JSON is
 * set, readers built on simdjson. Reading the parsed tree with a record description is the
 * reference. Many tests run the other readers on the same texts and expect the same value or the
 * same error text.
 */
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/stream.hpp"
#if TALLOWMARCH_FAST_JSON
#include "json/fast.hpp"
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

using namespace tallowmarch::json;

// Surrounding whitespace and duplicate keys pass the parser. A byte-order mark, a second value,
// comments, trailing commas, embedded NUL bytes and invalid UTF-8 are refused.
TEST(Json, ParseRules) {
  struct Case {
    std::string input;
    bool ok;
  };
  // 127 nested arrays parse and 128 do not, so the nesting limit lies between the two.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{} \n", true},
      {"\xEF\xBB\xBF{}", false},
      {"{} {}", false},
      {"", false},
      {"{\"a\":1,\"a\":2}", true},
      {deep127, true},
      {deep128, false},
      {"\"\xC3\x28\"", false},
      {"1 x", false},
      {"[1,]", false},
      {"/*c*/{}", false},
      {std::string("{}\0", 3), false},
      {std::string("{} \0{}", 6), false},
  };
  for (const auto& c : cases) {
    // The input is cut to 20 characters so the deep cases keep the failure message short.
    EXPECT_EQ(parse(c.input).has_value(), c.ok) << c.input.substr(0, 20);
  }
}

TEST(Json, Integers) {
  // The parse result is dereferenced without a check, so every literal here must be valid JSON.
  auto v = [](std::string_view s) { return *parse(s); };
  EXPECT_EQ(*read_i64(v("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_i64(v("9223372036854775807")), INT64_MAX);
  // One past INT64_MAX is refused rather than wrapped, as is one below INT64_MIN.
  EXPECT_FALSE(read_i64(v("9223372036854775808")));
  EXPECT_FALSE(read_i64(v("-9223372036854775809")));
  // An integral value written as "1.0" or "1e3" is still refused as i64, while read_f64 takes
  // "1e3".
  EXPECT_FALSE(read_i64(v("1.0")));
  EXPECT_FALSE(read_i64(v("1e3")));
  EXPECT_EQ(*read_u32(v("4294967295")), 4294967295u);
  EXPECT_FALSE(read_u32(v("4294967296")));
  EXPECT_FALSE(read_u32(v("-1")));
  EXPECT_EQ(*read_u64(v("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(read_u64(v("18446744073709551616")));
  EXPECT_EQ(*read_f64(v("1e3")), 1000.0);
  EXPECT_EQ(read_i64(v("1.5")).error(), "invalid type: floating point `1.5`, expected i64");
}

namespace {

// Here a is required and b defaulted, so the array form [7] fills a and leaves b unset.
struct Rec {
  int64_t a = 0;
  std::optional<std::string> b;
  friend bool operator==(const Rec&, const Rec&) = default;
};
// The order of the field descriptors gives the array positions: a is element 0 and b is element 1.
constexpr auto kRecJson =
    record<Rec>("struct Rec", required<&Rec::a>("a"), defaulted<&Rec::b>("b"));

enum class Colour { Red, Green };
// Names follow the enum order, so Colour::Green is written as "green" further down.
constexpr std::string_view kColours[] = {"red", "green"};
struct Item {
  std::optional<int64_t> x;
  uint64_t n = 0;
  Colour colour = Colour::Red;
  std::optional<std::string> note;
  std::vector<Rec> recs;
  friend bool operator==(const Item&, const Item&) = default;
};
// x is defaulted and written even when unset. note is when_set and left out while unset; its key
// holds a quote that the writer must escape.
constexpr auto kItemJson =
    record<Item>("struct Item", defaulted<&Item::x>("x"), required<&Item::n>("n"),
                 defaulted<&Item::colour>("colour", names<Colour>(kColours)),
                 when_set<&Item::note>("no\"te"), defaulted<&Item::recs>("recs", seq_of(kRecJson)));

// A parse error is passed through unchanged, so tests compare error text from either stage the
// same way.
Read<Rec> read_rec(std::string_view s) {
  auto v = parse(s);
  if (!v) return std::unexpected(v.error());
  return kRecJson.read(*v);
}

}  // namespace

TEST(Json, Records) {
  // Unknown fields are skipped, nested content included.
  EXPECT_EQ(read_rec(R"({"z":[1,{"q":2}],"a":5})")->a, 5);
  // The parser accepts duplicate keys (see ParseRules), but the record reader refuses them.
  EXPECT_EQ(read_rec(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(read_rec(R"({"b":"x"})").error(), "missing field `a`");
  EXPECT_EQ(*read_rec(R"([7,"x"])")->b, "x");
  EXPECT_EQ(read_rec(R"([7])")->b, std::nullopt);
  // An empty array has fewer elements than the one required field a needs.
  EXPECT_EQ(read_rec(R"([])").error(), "invalid length 0, expected struct Rec with 2 elements");
  EXPECT_EQ(read_rec(R"(null)").error(), "invalid type: null, expected struct Rec");
  // An explicit null for an optional field reads as unset.
  EXPECT_EQ(read_rec(R"({"a":1,"b":null})")->b, std::nullopt);
}

// One description gives the array form's minimum (one past the last required
// field, past a defaulted one before it), what is left out when unset, and
// the writer of every field, keys that need an escape included.
TEST(Json, RecordDescriptionDrivesBothFormsAndTheWriter) {
  // parse is dereferenced unchecked, so each text here must be valid JSON.
  auto read = [](std::string_view s) { return kItemJson.read(*parse(s)); };

  // n, the last required field, sits at index 1, so at least 2 elements are needed; one is too
  // few. The message names all 5 fields.
  EXPECT_EQ(read("[null]").error(), "invalid length 1, expected struct Item with 5 elements");
  EXPECT_EQ(read(R"([null, 5])")->n, 5u);
  // An error from a Rec inside the recs sequence reaches the caller unchanged.
  EXPECT_EQ(read(R"({"n": 1, "recs": [[1], {"a": 2, "a": 3}]})").error(), "duplicate field `a`");
  EXPECT_EQ(read(R"({"n": 1, "recs": {}})").error(), "invalid type: map, expected a sequence");

  Item item{std::nullopt, 7, Colour::Green, std::nullopt, {{1, "b"}}};
  std::string out;
  PrettyWriter w(out);
  kItemJson.write(w, item);
  // The unset x is written as null because it is defaulted, while the unset note does not appear
  // at all.
  EXPECT_EQ(out,
            "{\n  \"x\": null,\n  \"n\": 7,\n  \"colour\": \"green\",\n  \"recs\": [\n"
            "    {\n      \"a\": 1,\n      \"b\": \"b\"\n    }\n  ]\n}");
  EXPECT_EQ(read(out), item);

  // An empty string counts as set, so the note key is written with its quote escaped.
  item.note = "";
  out.clear();
  kItemJson.write(w, item);
  EXPECT_NE(out.find("\"no\\\"te\": \"\""), std::string::npos) << out;
  EXPECT_EQ(read(out), item);
}

namespace {

// Doc nests three levels of records: a map of Items, each holding a sequence of Recs, next to a
// required Rec.
struct Doc {
  std::map<std::string, Item> items;
  Rec rec;
  friend bool operator==(const Doc&, const Doc&) = default;
};
constexpr auto kDocJson =
    record<Doc>("struct Doc", defaulted<&Doc::items>("items", map_of(kItemJson)),
                required<&Doc::rec>("rec", kRecJson));

}  // namespace

// Reading as the parser goes gives what reading the tree gives, the value or
// the error text, and the same error when a document has several.
TEST(Json, StreamedRecordsReadAsTheTree) {
  // Counting the outer object, this nests 128 containers, one more than ParseRules accepts. Both
  // readers must refuse it.
  const std::string deep =
      R"({"rec":{"a":"x","z":)" + std::string(127, '[') + std::string(127, ']') + "}}";
  // Several texts hold more than one fault, such as a type error followed by a duplicate key. The
  // streamed reader must report the same fault the tree reader reports.
  const std::string docs[] = {
      R"({"rec":[1],"items":{"k":{"n":2,"recs":[[3,"b"],{"a":4}],"colour":{"green":null}}}})",
      R"({"items":{"k":{"n":1,"x":5},"k":{"n":2}},"rec":{"a":1,"b":null}})",
      R"([{"k":[null,7]},[1,"b"]])",
      R"({"rec":{"a":1},"zz":{"deep":[{"a":"x"},[[]]]},"rec2":1})",
      R"({"rec":{"a":1},"rec":{"a":2}})",
      R"({"rec":{"b":"x"}})",
      R"({"rec":{"a":"x"},"rec":{"a":1}})",
      R"({"rec":[1,2,3]})",
      R"({"rec":["x",2,3]})",
      R"({"rec":["x"],"items":{"k":[]}})",
      R"({"rec":[1],"items":{"k":[null,1,"red",null,[{"a":1},["y"]]]}})",
      R"({"rec":[1],"items":{"k":{"n":1,"colour":{"red":null,"green":null}}}})",
      R"({"rec":[1],"items":{"k":{"n":1,"colour":{"blue":1}}}})",
      R"({"rec":[1],"items":{"k":{"n":1,"colour":{"red":[1]}}}})",
      R"({"rec":[1],"items":{"k":{"n":1,"recs":{}}}})",
      R"({"rec":[1],"items":[]})",
      R"({"rec":[1],"items":{"k":{"n":-1}}})",
      R"({"rec":{"a":"x"}} x)",
      R"({"rec":{"a":"x"},])",
      std::string(R"({"rec":{"a":"x"}})") + '\0',
      deep,
      R"("rec")",
      "[]",
  };
  for (const auto& doc : docs) {
    auto value = parse(doc);
    // Syntax errors and record errors both end up in tree, so each stage's error text is compared.
    auto tree = value ? kDocJson.read(*value) : std::unexpected(value.error());
    auto streamed = read_document(kDocJson, doc);
    EXPECT_EQ(streamed, tree) << doc.substr(0, 40) << " -> "
                              << (tree ? std::string("ok") : tree.error());
#if TALLOWMARCH_FAST_JSON
    // read_document_fast must match the tree exactly. The simdjson reader is checked only on
    // whether it succeeds.
    EXPECT_EQ(read_document_fast(kDocJson, doc, doc.size()), tree) << doc.substr(0, 40);
    // What simdjson takes is a valid document, and it takes every one.
    EXPECT_EQ(read_document_simd(kDocJson, doc, doc.size()).has_value(), tree.has_value())
        << doc.substr(0, 40);
#endif
  }
  // The length error is reported, not the string standing where an integer belongs.
  EXPECT_EQ(read_document(kDocJson, R"({"rec":["x",2,3]})").error(),
            "invalid length 3, expected struct Rec with 2 elements");
  // Text after a complete document is a syntax error, not ignored.
  EXPECT_NE(read_document(kDocJson, R"({"rec":{"a":"x"}} x)").error().find("syntax error"),
            std::string::npos);
}

namespace {

struct Num {
  std::optional<double> d;
  friend bool operator==(const Num&, const Num&) = default;
};
constexpr auto kNumJson = record<Num>("struct Num", defaulted<&Num::d>("d"));

}  // namespace

// A number too large for a double must only be well-formed where no record
// reads it; one a record reads is refused, and what else the document holds
// is judged as if the number were not there.
TEST(Json, NumbersTooLargeForADoubleAreSkippedUnread) {
  // This is 1e309, above the largest finite double.
  const std::string huge = "1" + std::string(309, '0');
  const struct {
    std::string doc;
    const char* error;  // a part of it; null: read
  } cases[] = {
      {R"({"x":1e400,"d":2.5})", nullptr},
      {R"({"x":[-1e400,{"y":)" + huge + R"(}],"z":1E+309,"d":-0.5})", nullptr},
      {R"({"d":1e400})", "invalid value: number too large, expected f64"},
      {R"({"d":-)" + huge + "}", "invalid value: number too large, expected f64"},
      {R"({"x":1e400,"d":"s"})", "invalid type: string \"s\", expected f64"},
      // a later syntax error, at the line and column it has
      {"{\"x\":1e400,\n\"d\":}", "line 2, column 5"},
      // too many to parse past: the first one ends the reading
      {R"({"x":[1e400,1e400,1e400,1e400,1e400,1e400,1e400,1e400,1e400]})",
       "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.doc);
    auto tree = value ? kNumJson.read(*value) : std::unexpected(value.error());
    // The streamed reader must match the tree reader in every case, whether it reads or fails.
    EXPECT_EQ(read_document(kNumJson, c.doc), tree) << c.doc;
    if (!c.error) {
      EXPECT_TRUE(tree) << c.doc << ": " << tree.error();
    } else if (tree) {
      ADD_FAILURE() << c.doc << ": accepted";
    } else {
      EXPECT_NE(tree.error().find(c.error), std::string::npos) << c.doc << ": " << tree.error();
    }
  }
  // A negative overflowing number in a skipped field does not stop d from being read.
  EXPECT_EQ(read_document(kNumJson, R"({"x":-1e400,"d":2.5})")->d, 2.5);
}

#if TALLOWMARCH_FAST_JSON

namespace {

// Every scalar codec, and one that turns text into another type.
struct Upper {
  // A failure from read_string is returned as is. Otherwise the text goes through from_text.
  static Read<std::string> read(const Value& v) {
    auto s = read_string(v);
    if (!s) return s;
    return from_text(std::move(*s));
  }
  // "bad" is refused and any other text is upper-cased. Each char is widened through unsigned char
  // before toupper, so bytes above 127 are never passed as negative values.
  static Read<std::string> from_text(std::string s) {
    if (s == "bad") return std::unexpected(std::string("not a name"));
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // The writer emits the stored text unchanged; it does not undo the upper-casing.
  static void write(PrettyWriter& w, const std::string& s) { w.string(s); }
};

// Every field is defaulted, so an empty object reads to the member defaults.
struct Scalars {
  std::optional<double> d;
  int64_t i = 0;
  uint32_t u = 0;
  bool b = false;
  std::string s;
  std::string up;
  friend bool operator==(const Scalars&, const Scalars&) = default;
};
// In the array form the positions are d, i, u, b, s, up, so the six-element array below fills
// every field.
constexpr auto kScalarsJson =
    record<Scalars>("struct Scalars", defaulted<&Scalars::d>("d"), defaulted<&Scalars::i>("i"),
                    defaulted<&Scalars::u>("u"), defaulted<&Scalars::b>("b"),
                    defaulted<&Scalars::s>("s"), defaulted<&Scalars::up>("up", Upper{}));

}  // namespace

// simdjson reads a document only where the tree reader would give the same
// value; wherever the two parsers could judge a text apart (numbers, escapes,
// what follows the value) the tree reader has the last word.
TEST(Json, FastReaderTakesOnlyWhatTheTreeReaderGives) {
  // The outer object plus 126 arrays gives 127 containers, the deepest accepted; too_deep has one
  // more.
  const std::string nest = R"({"z":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"z":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string docs[] = {
      // numbers: "-0" is the integer 0, "-0.0" a negative zero
      R"({"d":-0})",
      R"({"d":-0.0})",
      R"({"d":18446744073709551615,"i":-9223372036854775808,"u":4294967295})",
      R"({"d":18446744073709551616})",
      R"({"d":1e400})",
      R"({"d":5e-324,"i":-0})",
      R"({"d":0.1e1})",
      R"({"i":1.0})",
      R"({"i":1e2})",
      R"({"i":9223372036854775808})",
      R"({"u":-1})",
      R"({"u":4294967296})",
      R"({"i":01})",
      R"({"i":1.})",
      R"({"i":-})",
      R"({"d":null,"b":true})",
      R"({"b":null})",
      // strings and keys: escapes, surrogates, bytes that are not text
      R"({"s":"a\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00"})",
      R"({"s":"\ud800"})",
      R"({"s":"\udc00x"})",
      R"({"s":"\ud800\u0041"})",
      R"({"s":"\x"})",
      "{\"s\":\"\x01\"}",
      "{\"s\":\"\xC3\x28\"}",
      "{\"s\":\"\xED\xA0\x80\"}",
      R"({"\u0073":"escaped key","up":"x"})",
      R"({"s":"a","\u0073":"b"})",
      R"({"\ud800":1})",
      R"({"up":"bad"})",
      R"({"up":7})",
      // unknown values are read through
      R"({"zz":[1,-2,3.5,"x",true,false,null,{"a":[]}],"i":2})",
      R"({"zz":[1,]})",
      R"({"zz":nul})",
      R"({"zz":tru})",
      R"({"zz":1x})",
      R"({"zz":"\q"})",
      R"({"zz":{"a" 1}})",
      R"({"zz":123456789012345678901234567890})",
      nest,
      too_deep,
      // around the value
      " \t\r\n{} \n",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "{} x",
      std::string("{}\0", 3),
      "{\"i\":1",
      "",
      "[]",
      R"([null,1,2,true,"s","up"])",
      R"([null,1,2,true,"s","up",7])",
      "\"text\"",
      "{\"i\":1,\"i\":2}",
  };
  // The simdjson reader may decline a text. When it does give a value, that value must equal the
  // tree reader's.
  for (const auto& doc : docs) {
    auto value = parse(doc);
    auto tree = value ? kScalarsJson.read(*value) : std::unexpected(value.error());
    auto fast = read_document_simd(kScalarsJson, doc, doc.size());
    if (fast) {
      EXPECT_EQ(tree, *fast) << doc;
      if (tree && fast->d) {
        // operator== on double treats -0.0 and 0.0 as equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(*tree->d), std::signbit(*fast->d)) << doc;
      }
    }
    // read_document_fast must give the tree reader's result for every text, including its error
    // text.
    EXPECT_EQ(read_document_fast(kScalarsJson, doc, doc.size()), tree) << doc;
  }
  // The valid documents above are simdjson's, not left to the tree reader.
  EXPECT_TRUE(read_document_simd(kScalarsJson, docs[0], docs[0].size()));
  // docs[17] is the string of escapes and surrogates, and docs[25] the escaped key.
  EXPECT_TRUE(read_document_simd(kScalarsJson, docs[17], docs[17].size()));
  EXPECT_TRUE(read_document_simd(kScalarsJson, docs[25], docs[25].size()));
  EXPECT_TRUE(read_document_simd(kScalarsJson, nest, nest.size()));
  // "-0" reads as the integer zero, so d carries no sign bit, unlike "-0.0".
  auto negative = read_document_simd(kScalarsJson, docs[0], docs[0].size());
  EXPECT_FALSE(std::signbit(*negative->d));
}

// Long fractions, as another tool writes them (printf "%.20f"), are read to
// the tree reader's value by simdjson itself, known keys and skipped alike.
TEST(Json, FastReaderReadsLongFractionsAsTheTreeReader) {
  const struct {
    std::string_view text;
    double value;
  } cases[] = {
      {"0.95000000000000000000", 0.95},
      {"0.99999999999999999999", 1.0},
      {"0.5000000000000000000000000000001", 0.5},
      {"0.12345678901234567890123", 0.12345678901234568},
      {"-0.00000000000000000000000000000000000000000000000000000000000000000000000001", -1e-74},
      {"123.45600000000000000000000e-2", 1.23456},
      {"0.1e1", 1.0},
  };
  for (const auto& c : cases) {
    // Each text is read once as the known field d and once inside the skipped array zz, there
    // followed by a space.
    for (const std::string& doc : {fmt::format(R"({{"d":{}}})", c.text),
                                   fmt::format(R"({{"zz":[{} ],"d":{}}})", c.text, c.text)}) {
      auto tree = read_document(kScalarsJson, doc);
      ASSERT_TRUE(tree && tree->d) << doc;
      // For example "0.99999999999999999999" must round to exactly 1.0, its nearest double.
      EXPECT_EQ(*tree->d, c.value) << doc;
      auto fast = read_document_simd(kScalarsJson, doc, doc.size());
      ASSERT_TRUE(fast && fast->d) << doc;
      EXPECT_EQ(*fast->d, *tree->d) << doc;
    }
  }
}

// Read in place, the bytes after the size are only read ahead, never taken.
TEST(Json, FastReaderInPlaceStopsAtTheSize) {
  std::string bytes = R"({"s":"abc"})";
  // The raised capacity lets the reader look kReadAhead bytes past the document end.
  bytes.reserve(bytes.size() + kReadAhead);
  const std::string doc = bytes;
  // The appended bytes stay in the buffer after the resize. A reader that took them would see
  // `{"s":"abc"},"x"}` and fail.
  bytes.append(R"(,"x"})");
  bytes.resize(doc.size());
  // The third argument is the capacity, the extent that may be read ahead, while the document ends
  // at bytes.size().
  auto read = read_document_fast(kScalarsJson, bytes, bytes.capacity());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->s, "abc");
}

#endif

TEST(Json, UnitVariant) {
  const std::string_view names[] = {"pending", "uploaded"};
  // The result is the matched name's index in names: "uploaded" gives 1.
  EXPECT_EQ(*read_unit_variant(*parse(R"("uploaded")"), names), 1u);
  // A one-key object with a null value also names a variant; any other value in it is refused.
  EXPECT_EQ(*read_unit_variant(*parse(R"({"pending":null})"), names), 0u);
  EXPECT_FALSE(read_unit_variant(*parse(R"({"pending":1})"), names));
  EXPECT_EQ(read_unit_variant(*parse(R"("failed")"), names).error(),
            "unknown variant `failed`, expected one of `pending`, `uploaded`");
}

// The layout uses two-space indents and ": " after keys, and writes empty containers as [] and {}.
TEST(Json, PrettyWriterLayout) {
  std::string out;
  PrettyWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_object();
  w.key("x");
  w.boolean(true);
  w.key("list");
  w.begin_array();
  w.string("q\"\\\x01\n/é");
  w.integer(-3);
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.key("o");
  w.begin_object();
  w.end_object();
  w.key("n");
  w.number(0.1);
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"a\": {\n    \"x\": true,\n    \"list\": [\n      \"q\\\"\\\\\\u0001\\n/é\",\n"
            "      -3\n    ],\n    \"empty\": []\n  },\n  \"o\": {},\n  \"n\": 0.1\n}");
}

TEST(Json, NumbersReadBackAsWritten) {
  // -0.0 checks that the sign survives, and 1e300 and 1e21 check large exponents.
  for (double d : {0.0, -0.0, 0.1, 1e300, -2.5e-8, 5.0, 1e21}) {
    std::string out;
    PrettyWriter w(out);
    w.number(d);
    auto back = read_f64(*parse(out));
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(*back, d) << out;
    // The equality above cannot tell -0.0 from 0.0, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(*back), std::signbit(d)) << out;
  }
}
