#include "savedvars/savedvars.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "peer_program.hpp"
#include "platform/thread_cpu_time.hpp"
#include "savedvars/lua_state.hpp"
#include "tempdir.hpp"
#include "util/paths.hpp"

using namespace tallowmarch;
using savedvars::load_export;

namespace {

// Compact JSON text of a converted value; floating-point numbers carry a
// trailing "f" so that they cannot pass for integers.
std::string dump(const json::Value& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(const json::Float& f) const {
      return json::shortest_double(f.value) + "f";
    }
    std::string operator()(const std::string& s) const {
      std::string out;
      json::append_escaped(out, s);
      return out;
    }
    std::string operator()(const json::Array& a) const {
      std::string out = "[";
      for (const auto& e : a) out += (out.size() > 1 ? "," : "") + dump(e);
      return out + "]";
    }
    std::string operator()(const json::Object& o) const {
      std::string out = "{";
      for (const auto& [k, e] : o) {
        if (out.size() > 1) out += ",";
        json::append_escaped(out, k);
        out += ":" + dump(e);
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, v.data);
}

// Runs `source` in a bare state and converts the global X.
std::string convert(const std::string& source, size_t max_bytes = 64 << 20, bool owned = false) {
  auto state = savedvars::lua::State::create(64 << 20, nullptr);
  if (!state) return "create failed";
  if (auto r = owned ? state->load_owned_text(std::string(source), "=test")
                     : state->load_text(source, "=test");
      !r) {
    return r.error().display();
  }
  if (auto r = state->run_loaded(); !r) return r.error().display();
  auto v = state->global_as_json("X", {json::kMaxDepth, max_bytes});
  if (!v) return v.error().display();
  return *v ? dump(**v) : "nothing";
}

// For loads that test something else than time: filling the memory takes
// seconds of fresh pages under the address sanitizer, more on a slow machine.
constexpr std::chrono::hours kUnreachableCpuBound{1};

std::string error_of(const Result<std::optional<Export>>& r) {
  return r ? "no error" : r.error().display();
}

// A file and the text of its load error after `prefix`.
struct ErrorCase {
  const char* source;
  const char* error;
};

template <size_t N>
void expect_errors(const ErrorCase (&cases)[N], const std::string& prefix) {
  for (const auto& c : cases) {
    const std::string expected = "couldn't read saved variables: " + prefix + c.error;
    EXPECT_EQ(error_of(load_export(c.source)), expected) << c.source;
    // The owning form frees the source between compiling and running it.
    EXPECT_EQ(error_of(load_export(std::string(c.source))), expected) << c.source;
  }
}

// The export of a healthy file, loaded after each hostile one.
void expect_healthy() {
  auto r = load_export("TallowmarchExport = {addon = 'ok', scans = {{id = 'a'}}}");
  ASSERT_TRUE(r && *r) << error_of(r);
  ASSERT_EQ((*r)->scans.size(), 1u);
  EXPECT_EQ((*r)->scans[0].addon, "ok");
}

Scan scan(std::string id, std::string addon = "") {
  Scan s;
  s.id = std::move(id);
  s.addon = std::move(addon);
  return s;
}

}  // namespace

TEST(SavedVarsConversion, ValuesBecomeJson) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"", "nothing"},
      {"X = true", "true"},
      {"X = -5", "-5"},
      {"X = 1.5", "1.5f"},
      // within epsilon of its truncation: an integer
      {"X = 1e-17", "0"},
      {"X = -0.0", "0"},
      {"X = -2^63", "-9223372036854775808"},
      {"X = 2^63 - 1024", "9223372036854774784"},
      {"X = 2^63", "9223372036854775808f"},
      {"X = {1/0, -1/0, 0/0}", "[null,null,null]"},
      {"X = 'a\\0\\195\\169'", "\"a\\u0000\xC3\xA9\""},
      {"X = {1, 2, 3}", "[1,2,3]"},
      // # is 3 here, but the array ends at the first missing index
      {"X = {1, nil, 3}", "[1]"},
      {"X = {1, 2, [4] = 4, x = print, [true] = 1}", "[1,2]"},
      {"X = {}", "{}"},
      {"X = {b = 1, a = {}, ['c d'] = 'x', B = false}",
       "{\"B\":false,\"a\":{},\"b\":1,\"c d\":\"x\"}"},
      {"local s = {1} X = {a = s, b = s}", "{\"a\":[1],\"b\":[1]}"},
      // raw access: metamethods are not consulted
      {"X = setmetatable({}, {__index = function() error('ran') end})", "{}"},
      {"X = {[2] = 1, [10] = 2}", "conversion error: table key is a number, not a string"},
      {"X = {[true] = 1}", "conversion error: table key is a boolean, not a string"},
      {"X = {[{}] = 1}", "conversion error: table key is a table, not a string"},
      {"X = {f = print}", "conversion error: cannot convert a function value"},
      {"X = {{{ coroutine.create(function() end) }}}",
       "conversion error: cannot convert a thread value"},
      {"X = newproxy()", "conversion error: cannot convert a userdata value"},
      {"X = {a = {}} X.a.b = X", "conversion error: table contains itself"},
      {"X = {'\\255'}", "conversion error: string is not valid UTF-8"},
      {"X = {['\\192\\128'] = 1}", "conversion error: string is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.source), c.expected) << c.source;
}

TEST(SavedVarsConversion, OwnedSourceHoldsLargeBlocks) {
  // The owned source's compiled part holds the state's large blocks. Here
  // they follow one another with little text between, so a block placed over
  // text still to be read, or over another block, changes the result: the
  // file's strings, strings and tables made while it runs, some of them
  // garbage, some grown out of place.
  std::string file = "X = {";
  for (int i = 0; i < 8; ++i) {
    std::string s(70'000 + i * 9'000, static_cast<char>('A' + i));
    for (size_t j = 0; j < s.size(); j += 7) s[j] = static_cast<char>('a' + j % 26);
    file += "'" + s + "',";
  }
  file +=
      "}\n"
      "local junk = {} for i = 1, 20 do junk[i] = X[1] .. i end junk = nil collectgarbage()\n"
      "local grown = {} for i = 1, 40000 do grown[i] = i end\n"
      "X[9] = X[2] .. X[3] X[10] = #grown\n";
  const std::string expected = convert(file);
  ASSERT_EQ(expected.substr(0, 3), "[\"a");
  EXPECT_EQ(convert(file, 64 << 20, true), expected);
}

TEST(SavedVarsConversion, DepthIsBounded) {
  // The top level counts as the first; scalars inside the deepest table are fine.
  auto nested = [](int levels) {
    return "X = {v = 1} for i = 2, " + std::to_string(levels) + " do X = {t = X} end";
  };
  EXPECT_EQ(convert(nested(127)).substr(0, 6), "{\"t\":{");
  EXPECT_EQ(convert(nested(128)), "conversion error: tables nested deeper than 127 levels");
  // Far deeper than the Lua stack a recursive converter could use unchecked.
  EXPECT_EQ(convert(nested(200000)), "conversion error: tables nested deeper than 127 levels");
}

TEST(SavedVarsConversion, ConvertedSizeIsBounded) {
  // A few bytes of Lua describe a tree of 2^100 nodes, or 64 MiB of copies of
  // one string, through shared references.
  EXPECT_EQ(convert("X = {} for i = 1, 100 do X = {a = X, b = X} end", 1 << 20),
            "conversion error: converted value larger than 1048576 bytes");
  EXPECT_EQ(
      convert("local s = 'x' for i = 1, 16 do s = s .. s end X = {} for i = 1, 1024 do X[i] = "
              "s end",
              1 << 20),
      "conversion error: converted value larger than 1048576 bytes");
  // The reader holds its tree to the state's own limit: 600 copies of 1 MiB.
  auto r = load_export(
      "local s = 'x' for i = 1, 20 do s = s .. s end "
      "TallowmarchExport = {} for i = 1, 600 do TallowmarchExport[i] = s end");
  EXPECT_EQ(error_of(r),
            "couldn't read saved variables: conversion error: converted value larger than "
            "536870912 bytes");
}

TEST(SavedVarsReading, ExportsFromFiles) {
  const std::string kFull =
      "TallowmarchExport = {format = 2, written = 1700000000, addon = 'v1.2', scans = {{"
      "id = 's1', kind = 'full', time = 1699999999, auctions = 12, market = 'EU-Realm-Horde', "
      "regionID = 1, version = '10.2.0', build = 52106, interface = 100200, "
      "encoding = 'csv', data = 'a,b', region = 'EU', realm = 'Realm', faction = 'Horde'}}}";
  Scan full = scan("s1", "v1.2");
  full.kind = "full";
  full.time = 1699999999;
  full.auctions = 12;
  full.market = "EU-Realm-Horde";
  full.version = "10.2.0";
  full.build = 52106;
  full.interface = 100200;
  full.encoding = "csv";
  full.data = "a,b";

  auto market = [](std::string market, std::string region) {
    return "TallowmarchExport = {scans = {{id = 'a', market = '" + market + "'" +
           (region.empty() ? "" : ", regionID = " + region) + "}}}";
  };
  auto with_market = [](std::string m) {
    Scan s = scan("a");
    s.market = std::move(m);
    return Export{std::nullopt, "", {s}};
  };
  auto scan_with = [](auto set) {
    Scan s = scan("a");
    set(s);
    return Export{std::nullopt, "", {s}};
  };

  struct Case {
    std::string source;
    std::optional<Export> expected;  // nothing: the file leaves the export nil
  };
  const Case cases[] = {
      {kFull, Export{1700000000, "v1.2", {full}}},
      {"OtherAddonDB = {x = 1}", std::nullopt},
      {"TallowmarchExport = {}", Export{}},
      {"TallowmarchExport = {scans = {{id = 'a'}, {kind = 'full'}, {id = 'c'}}}",
       Export{std::nullopt, "", {scan("a"), scan("c")}}},
      {"TallowmarchExport = {scans = {['10'] = {id = 'ten'}, ['2'] = {id = 'two'}, x = {id = "
       "'x'}}}",
       Export{std::nullopt, "", {scan("two"), scan("ten")}}},
      // the same number: in the order of the key text
      {"TallowmarchExport = {scans = {['1'] = {id = 'one'}, ['01'] = {id = 'zero-one'}, "
       "['-3'] = {id = 'minus'}}}",
       Export{std::nullopt, "", {scan("minus"), scan("zero-one"), scan("one")}}},
      {"TallowmarchExport = {scans = {{id = 'a'}, {id = 'b'}, [4] = {id = 'd'}, x = {id = 'x'}}}",
       Export{std::nullopt, "", {scan("a"), scan("b")}}},
      {"TallowmarchExport = {scans = 'none'}", Export{}},
      {"TallowmarchExport = {scans = {{id = 42}, {id = ''}, {id = 1.5}, {id = true}, 'x'}}",
       Export{std::nullopt, "", {scan("42"), scan("1.5")}}},
      {"TallowmarchExport = {written = '1234'}", Export{1234, "", {}}},
      {"TallowmarchExport = {written = true}", Export{}},
      {"TallowmarchExport = {written = 2^70}", Export{INT64_MAX, "", {}}},
      {"TallowmarchExport = {addon = 1.5, scans = {{id = 'a'}, {id = 'b'}}}",
       Export{std::nullopt, "1.5", {scan("a", "1.5"), scan("b", "1.5")}}},
      {"TallowmarchExport = {addon = {}, scans = {{id = 'a'}}}",
       Export{std::nullopt, "", {scan("a")}}},
      {"TallowmarchExport = {scans = {{id = 'a', time = 1234.9, auctions = -1234.9}}}",
       scan_with([](Scan& s) { s.time = 1234, s.auctions = -1234; })},
      {"TallowmarchExport = {scans = {{id = 'a', kind = {}, build = 'x', interface = '+7', "
       "version = 10, data = false}}}",
       scan_with([](Scan& s) { s.interface = 7, s.version = "10"; })},
      {market("?\?-Realm-Horde", "3"), with_market("EU-Realm-Horde")},
      {market("?\?-Realm-Horde", "6"), with_market("R6-Realm-Horde")},
      {market("?\?-Realm-Horde", "'5'"), with_market("CN-Realm-Horde")},
      {market("?\?-Realm-Horde", "0"), with_market("?\?-Realm-Horde")},
      {market("?\?-Realm-Horde", "-2"), with_market("?\?-Realm-Horde")},
      {market("?\?-Realm-Horde", ""), with_market("?\?-Realm-Horde")},
      {market("?\?-", "1"), with_market("US-")},
      {market("?\?", "1"), with_market("?\?")},
      {market("US-Realm", "3"), with_market("US-Realm")},
      // the base functions a data file may use remain
      {"local t = setmetatable({}, {}) local ok = pcall(error, 'x') "
       "for k, v in pairs({a = 1}) do t[k] = v end "
       "TallowmarchExport = {addon = tostring(ok) .. type(t) .. select('#', 1, 2) .. "
       "tonumber('0x10') .. rawget(t, 'a') .. #({ipairs({})}) .. unpack({'u'})}",
       Export{std::nullopt,
              "falsetable2161"
              "3u",
              {}}},
  };
  for (const auto& c : cases) {
    for (auto r : {load_export(std::string_view(c.source)), load_export(std::string(c.source))}) {
      ASSERT_TRUE(r) << c.source << "\n" << r.error().display();
      EXPECT_EQ(*r, c.expected) << c.source;
    }
  }
}

TEST(SavedVarsReading, Errors) {
  const ErrorCase cases[] = {
      {"TallowmarchExport = 5", "TallowmarchExport is not a table"},
      {"TallowmarchExport = 'text'", "TallowmarchExport is not a table"},
      {"TallowmarchExport = {1, 2}", "TallowmarchExport is not a table"},
      {"TallowmarchExport = {scans = {[2] = {id = 'a'}, [10] = {id = 'b'}}}",
       "conversion error: table key is a number, not a string"},
      {"TallowmarchExport = {data = '\\200\\200'}", "conversion error: string is not valid UTF-8"},
      {"\n\nTallowmarchExport = {",
       "syntax error: SavedVariables:3: unexpected symbol near '<eof>'"},
      {"x = 1\nerror('broken')", "runtime error: SavedVariables:2: broken"},
      {"error({})", "runtime error: (error object is a table value)"},
      {"error(42, 0)", "runtime error: 42"},
      // Lua's own message, with the invalid byte made visible
      {"x = '\\255' .. nil", "runtime error: SavedVariables:1: attempt to concatenate a nil value"},
      {"error('\\255', 0)", "runtime error: \xEF\xBF\xBD"},
  };
  expect_errors(cases, "");
}

TEST(SavedVarsReading, IntegerFieldsAndNumericKeys) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(savedvars::numeric_key(c.text), c.value) << c.text;
    const json::Value text{std::string(c.text)};
    EXPECT_EQ(savedvars::int_field(&text), c.value) << c.text;
  }
  auto field = [](json::Value v) { return savedvars::int_field(&v); };
  EXPECT_EQ(savedvars::int_field(nullptr), std::nullopt);
  EXPECT_EQ(field({nullptr}), std::nullopt);
  EXPECT_EQ(field({true}), std::nullopt);
  EXPECT_EQ(field({json::Array{}}), std::nullopt);
  EXPECT_EQ(field({json::Object{}}), std::nullopt);
  EXPECT_EQ(field({uint64_t{UINT64_MAX}}), INT64_MAX);
  EXPECT_EQ(field({json::Float{-1e300, false}}), INT64_MIN);
  EXPECT_EQ(field({json::Float{-0.9, false}}), 0);
}

TEST(SavedVarsSandbox, RemovedGlobalsFailAtRuntime) {
  const ErrorCase cases[] = {
      {"load(function() end)", "SavedVariables:1: attempt to call global 'load' (a nil value)"},
      {"loadstring('x = 1')()",
       "SavedVariables:1: attempt to call global 'loadstring' (a nil value)"},
      {"loadfile('/etc/passwd')",
       "SavedVariables:1: attempt to call global 'loadfile' (a nil value)"},
      {"dofile('/etc/passwd')", "SavedVariables:1: attempt to call global 'dofile' (a nil value)"},
      {"require('os')", "SavedVariables:1: attempt to call global 'require' (a nil value)"},
      {"getfenv(1).x = 1", "SavedVariables:1: attempt to call global 'getfenv' (a nil value)"},
      {"setfenv(1, {})", "SavedVariables:1: attempt to call global 'setfenv' (a nil value)"},
      {"xpcall(function() while true do end end, function() while true do end end)",
       "SavedVariables:1: attempt to call global 'xpcall' (a nil value)"},
      {"setmetatable(newproxy(true), {})\n"
       "getmetatable(newproxy(true)).__gc = function() while true do end end",
       "SavedVariables:1: attempt to call global 'newproxy' (a nil value)"},
      // each coroutine would start with a fresh count and never reach the hook
      {"local f = function() for i = 1, 99990 do end end\n"
       "while true do coroutine.resume(coroutine.create(f)) end",
       "SavedVariables:2: attempt to index global 'coroutine' (a nil value)"},
      {"os.exit(1)", "SavedVariables:1: attempt to index global 'os' (a nil value)"},
      {"io.open('/tmp/x', 'w')", "SavedVariables:1: attempt to index global 'io' (a nil value)"},
      {"string.rep('x', 10)", "SavedVariables:1: attempt to index global 'string' (a nil value)"},
      {"debug.sethook()", "SavedVariables:1: attempt to index global 'debug' (a nil value)"},
  };
  expect_errors(cases, "runtime error: ");
  expect_healthy();
}

TEST(SavedVarsSandbox, BudgetEndsEveryLoop) {
  const char* const files[] = {
      "while true do end",
      // catches the budget error and runs on
      "while true do pcall(function() while true do end end) end",
      "local function spin() while true do end end\n"
      "local function inner() while true do pcall(spin) end end\n"
      "local function outer() while true do pcall(pcall, inner) end end\n"
      "while true do pcall(outer) end",
  };
  for (const char* file : files) {
    EXPECT_EQ(error_of(load_export(file)),
              "couldn't read saved variables: runtime error: saved variables took too long to load")
        << file;
  }
  expect_healthy();
}

TEST(SavedVarsSandbox, CpuBoundEndsFewCostlyInstructions) {
  using namespace std::chrono_literals;
  const char* const files[] = {
      // four instructions a turn, each turn copying 16 MiB
      "local s = \"x\" for i = 1, 24 do s = s .. s end while true do local t = s .. \"y\" end",
      // each error message costs far more than the instructions that raise it
      "while true do pcall(function() while tru.e do end end) end",
  };
  for (const char* file : files) {
    const auto start = platform::thread_cpu_time();
    EXPECT_EQ(error_of(load_export(file, 1s)),
              "couldn't read saved variables: runtime error: saved variables took too long to load")
        << file;
    EXPECT_LT(platform::thread_cpu_time() - start, 2s) << file;
  }
  expect_healthy();
}

TEST(SavedVarsSandbox, CpuBoundIgnoresAllocationVolume) {
  // 1 GiB, twice the memory limit, allocated and freed in strings of 64 KiB,
  // small enough that the allocator reuses their blocks rather than mapping
  // fresh pages for each. What the churn costs still differs from machine to
  // machine, so it is first timed under a bound it cannot reach: a bound on
  // bytes allocated or on allocator calls ends that run, and one that charges
  // allocation as time ends the second, bounded at a few times that cost.
  const char* const churn =
      "local s = 'x' for i = 1, 16 do s = s .. s end "
      "for i = 1, 16384 do local t = s .. i end TallowmarchExport = {written = 1}";
  // A neighbour that competes for the memory bus can make one short run
  // several times dearer than the one before it, so a pair is tried a few
  // times; a bound that counts allocation fails every one of them.
  std::string failures;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = platform::thread_cpu_time();
    auto unbounded = load_export(churn, kUnreachableCpuBound);
    const auto cost = platform::thread_cpu_time() - start;
    ASSERT_TRUE(unbounded && *unbounded) << error_of(unbounded);
    EXPECT_EQ((*unbounded)->written, 1);

    const auto bound = 4 * cost;
    auto r = load_export(churn, bound);
    if (r && *r) {
      EXPECT_EQ((*r)->written, 1);
      return;
    }
    failures += error_of(r) + " under a bound of " +
                std::to_string(std::chrono::duration<double>(bound).count()) + " s\n";
  }
  ADD_FAILURE() << failures;
}

TEST(SavedVarsSandbox, BudgetLetsLongFilesFinish) {
  // About 400 million of the 500 million instructions.
  auto r = load_export(
      "local n = 0 for i = 1, 100000000 do n = n + 1 end TallowmarchExport = {written = n}");
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ((*r)->written, 100000000);
}

TEST(SavedVarsSandbox, MemoryLimit) {
  // Nine strings of 64 MiB each.
  auto r = load_export(
      "local s = 'x' for i = 1, 26 do s = s .. s end\n"
      "local t = {} for i = 1, 9 do t[i] = s .. i end TallowmarchExport = {}",
      kUnreachableCpuBound);
  EXPECT_EQ(error_of(r), "couldn't read saved variables: memory error: not enough memory");
  expect_healthy();
}

TEST(SavedVarsSandbox, MemoryLimitHoldsDuringConversion) {
  // The file fills the state to its limit, in ever smaller pieces, after
  // setting a deep export: growing the Lua stack to convert it fails, which
  // must be an error and not the end of the process.
  auto r = load_export(R"(
local t = {v = 1} for i = 2, 127 do t = {t = t} end
TallowmarchExport = t
local keep = {}
pcall(function()
  for _, n in ipairs({1048576, 32768, 1024, 16}) do
    pcall(function()
      local s = 'x' while #s < n do s = s .. s end
      local k = {} keep[#keep + 1] = k
      for i = 1, 1e9 do k[i] = s .. i end
    end)
  end
  pcall(function() local k = {} keep[#keep + 1] = k for i = 1, 1e9 do k[i] = {} end end)
end)
)",
                       kUnreachableCpuBound);
  EXPECT_EQ(error_of(r), "couldn't read saved variables: memory error: not enough memory");
  expect_healthy();
}

TEST(SavedVarsSandbox, BinaryChunkIsRefused) {
  const std::string expected =
      "couldn't read saved variables: syntax error: SavedVariables: attempt to load a binary "
      "chunk (text mode only)";
  // A chunk compiled by the stock compiler, when it is installed.
  {
    tallowmarch::test::TempDir dir;
    tallowmarch::test::write_file(dir / "in.lua", "TallowmarchExport = {addon = 'compiled'}\n");
    const auto run = tallowmarch::test::run_peer(
        "luac5.1", {"-o", tallowmarch::util::lossy_text(dir / "out.luac"),
                    tallowmarch::util::lossy_text(dir / "in.lua")});
    if (run.exit_code == 0) {
      const std::string compiled = tallowmarch::test::read_file(dir / "out.luac");
      ASSERT_EQ(compiled.substr(0, 4), "\x1bLua");
      EXPECT_EQ(error_of(load_export(compiled)), expected);
    } else {
      std::fprintf(stderr, "luac5.1 is not installed; checking crafted bytes only\n");
    }
  }
  EXPECT_EQ(error_of(load_export(std::string("\x1bLua\x51\x00", 6))), expected);
  EXPECT_EQ(error_of(load_export("\x1b")), expected);
  expect_healthy();
}
