/*
 * Tests how the Tallowmarch_Data addon is written: the exact bytes of its TOC, the rendering of
 * market prices into Data.lua, the text of sold-per-day numbers, the choice of valid markets and
 * target folders, and install_data_addon's results on first install, unchanged, changed and
 * partial folders, links and I/O errors. Most checks compare whole outputs byte for byte with
 * literals, so any change to the format shows up here. File stamps are compared before and after a
 * call to tell whether a file was rewritten. The last test loads the rendered file in Lua 5.1 to
 * show it is valid Lua.
 */
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "file_identity.hpp"
#include "price_fixtures.hpp"
#include "prices/data_addon.hpp"
#include "prices/prices.hpp"
#include "tempdir.hpp"

using namespace tallowmarch;
using tallowmarch::test::read_file;
using tallowmarch::test::TempDir;
using tallowmarch::test::write_file;
namespace fs = std::filesystem;

namespace {

// The opening lines of every render_data_lua output. The tests append the generated line and the
// markets table to them.
constexpr std::string_view kHead =
    "-- Written by the Tallowmarch app. Any change here is replaced on the next update.\n"
    "TallowmarchAppData = {\n"
    "  format = 1,\n";

// A failed lookup records a test failure but returns a default identity, so the comparisons after
// it still run.
test::FileIdentity stamp(const fs::path& p) {
  const auto identity = test::file_identity(p);
  EXPECT_TRUE(identity) << p;
  return identity.value_or(test::FileIdentity{});
}

#if !defined(_WIN32)
// Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits. lstat reports a link's own mode, not its target's.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
#endif

}  // namespace

TEST(DataAddon, TocBytes) {
  EXPECT_EQ(prices::data_addon_toc(),
            "## Interface: 16001\n"
            "## Title: Tallowmarch Data\n"
            "## Notes: Network prices for Tallowmarch. The Tallowmarch app keeps this up to date.\n"
            "## Author: kelvo\n"
            "## Version: app\n"
            "\n"
            "Data.lua\n");
  // The length of the literal above. Editing any line of the TOC changes both checks.
  EXPECT_EQ(prices::data_addon_toc().size(), 175u);
}

TEST(DataAddon, RenderExactBytes) {
  // The rows cover missing fields, which render as empty, UINT64_MAX printed in full, and
  // sold-per-day values cut to two decimals: 0.004 renders as "0" and 1234.5678 as "1234.57". The
  // markets are given out of order, and one of them is invalid.
  const std::vector<MarketPrices> markets = {
      {"US-a-Horde", 30, {{"1", 1, std::nullopt, std::nullopt, std::nullopt}}},
      {"US-B-Horde",
       1700000000,
       {{"12345", 150000, 99, 7, 1.5},
        {"12345:-3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"+7:-0", 0, 0, 0, 0.004},
        {"8", UINT64_MAX, 1, std::nullopt, 1234.5678}}},
      {"not-a-market", 99, {{"5", 5, 5, 5, 5.0}}},
      {"EU-A-Alliance", -12, {}},
      {"US-A-Horde", 0, {{"2", std::nullopt, 3, std::nullopt, 0.125}}},
  };
  // Byte order of the key: "US-A-Horde" before "US-B-Horde" before
  // "US-a-Horde"; the invalid key is left out but `generated` is the caller's.
  EXPECT_EQ(prices::render_data_lua(-42, markets),
            std::string(kHead) +
                "  generated = -42,\n"
                "  markets = {\n"
                "    [\"EU-A-Alliance\"] = { t = -12, rows = [[\n"
                "]] },\n"
                "    [\"US-A-Horde\"] = { t = 0, rows = [[\n"
                "2,,3,,0.12\n"
                "]] },\n"
                "    [\"US-B-Horde\"] = { t = 1700000000, rows = [[\n"
                "12345,150000,99,7,1.5\n"
                "12345:-3,,,,\n"
                "+7:-0,0,0,0,0\n"
                "8,18446744073709551615,1,,1234.57\n"
                "]] },\n"
                "    [\"US-a-Horde\"] = { t = 30, rows = [[\n"
                "1,1,,,\n"
                "]] },\n"
                "  },\n"
                "}\n");
}

TEST(DataAddon, RenderWithoutValidMarkets) {
  // The lower-case region makes this key invalid, so the markets table comes out empty, just as it
  // does for an empty span.
  const std::vector<MarketPrices> markets = {{"us-X-Horde", 5, {{"1", 1, 1, 1, 1.0}}}};
  const std::string expected = std::string(kHead) +
                               "  generated = 9223372036854775807,\n"
                               "  markets = {\n"
                               "  },\n"
                               "}\n";
  EXPECT_EQ(prices::render_data_lua(INT64_MAX, markets), expected);
  EXPECT_EQ(prices::render_data_lua(INT64_MAX, std::span<const MarketPrices>{}), expected);
  // Pins the length of the head's first line, so an edit to its wording is caught here as well as
  // in the full comparisons.
  EXPECT_EQ(kHead.find('\n') + 1, 83u);
}

TEST(DataAddon, SoldPerDayText) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Rounding to two decimals follows the double's exact value. 0.125 is exact and goes to the even
  // digit, "0.12", while 2.675 is stored slightly low and gives "2.67". Trailing zeros and a bare
  // point are dropped, so 2.0 gives "2". Large values are written without an exponent, and a
  // negative value keeps its sign even when it rounds to zero.
  const Case cases[] = {
      {1.5, "1.5"},
      {2.0, "2"},
      {10.0, "10"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1234.5678, "1234.57"},
      {0.004, "0"},
      {0.0, "0"},
      {0.005, "0.01"},  // the double lies just above 0.005
      {0.015, "0.01"},  // just below 0.015
      {0.125, "0.12"},  // exact halves go to the even digit
      {0.375, "0.38"},
      {0.625, "0.62"},
      {0.875, "0.88"},
      {1000.125, "1000.12"},
      {2.675, "2.67"},  // lies below 2.675
      {0.995, "0.99"},
      {0.996, "1"},
      {99.999, "100"},
      {1e21, "1000000000000000000000"},
      {1e22, "10000000000000000000000"},
      {5e-324, "0"},
      {-0.0, "-0"},
      {-0.001, "-0"},
      {-1.5, "-1.5"},
      {-0.125, "-0.12"},
  };
  for (const auto& c : cases) EXPECT_EQ(prices::sold_per_day_text(c.value), c.text) << c.value;
  // The largest double written in full: 309 digits and nothing else, with no exponent and no
  // point.
  const std::string largest = prices::sold_per_day_text(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_TRUE(largest.starts_with("17976931348623157")) << largest;
  EXPECT_EQ(largest.find_first_not_of("0123456789"), std::string::npos);
}

TEST(DataAddon, ValidMarketsAndTargets) {
  const std::vector<MarketPrices> markets = {
      {"US-B-Horde", 1, {}}, {"bad", 2, {}}, {"EU-A-Alliance", 3, {}}};
  // The result points into the input vector and keeps its order; "bad" is dropped.
  EXPECT_EQ(prices::valid_markets(markets),
            (std::vector<const MarketPrices*>{&markets[0], &markets[2]}));

  const std::vector<GameInstall> installs = {
      {"/games/a/_retail_",
       "_retail_",
       {"/games/a/_retail_/WTF/Account/X/SavedVariables/T.lua"},
       true},
      {"/games/b/_classic_", "_classic_", {"/games/b/_classic_/WTF/x.lua"}, false},
      {"/games/c/_ptr_/", "_ptr_", {}, true},
  };
  // Only installs whose last field is true give a target, and each target is its folder joined
  // with Interface/AddOns. The trailing slash of the third path does not double the separator.
  EXPECT_EQ(prices::data_addon_targets(installs),
            (std::vector<fs::path>{"/games/a/_retail_/Interface/AddOns",
                                   "/games/c/_ptr_/Interface/AddOns"}));
}

TEST(DataAddon, InstallsThenWritesOnlyChanges) {
  TempDir scratch;
  const fs::path addons = scratch.path() / "_retail_" / "Interface" / "AddOns";
  const fs::path dir = addons / "Tallowmarch_Data";
  const fs::path toc = dir / "Tallowmarch_Data.toc";
  const fs::path data = dir / "Data.lua";

#if !defined(_WIN32)
  // A strict umask must not make the files private: the game reads them.
  const mode_t old_umask = ::umask(077);
#endif
  // The install runs under umask 077, which is restored right after. The mode checks below expect
  // 0644 on both files all the same.
  auto first = prices::install_data_addon(addons, "one\n");
#if !defined(_WIN32)
  ::umask(old_umask);
  EXPECT_EQ(mode_of(toc), 0644u);
  EXPECT_EQ(mode_of(data), 0644u);
#endif
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, DataAddonChange::Installed);
  EXPECT_EQ(read_file(toc), prices::data_addon_toc());
  EXPECT_EQ(read_file(data), "one\n");

  // The files are aged before their stamps are taken, so a rewrite by the next call can be told
  // from the file that was there before.
  ASSERT_TRUE(test::age_file(toc));
  ASSERT_TRUE(test::age_file(data));
  const auto toc_before = stamp(toc);
  const auto data_before = stamp(data);
  // The same content again writes nothing, and both stamps stay equal.
  auto second = prices::install_data_addon(addons, "one\n");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, DataAddonChange::Unchanged);
  EXPECT_EQ(stamp(toc), toc_before);
  EXPECT_EQ(stamp(data), data_before);

  // Only Data.lua differs, so only its stamp changes, and the result is Updated rather than
  // Installed.
  auto third = prices::install_data_addon(addons, "two\n");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(*third, DataAddonChange::Updated);
  EXPECT_EQ(read_file(data), "two\n");
  EXPECT_NE(stamp(data), data_before);
  EXPECT_EQ(stamp(toc), toc_before);

  // A damaged TOC alone is rewritten; the folder counts as there.
  std::string damaged(prices::data_addon_toc());
  // One changed byte keeps the size the same, so the damage must be found by comparing content.
  // The result is Updated because both files were present.
  damaged[3] = 'X';
  write_file(toc, damaged);
  auto fourth = prices::install_data_addon(addons, "two\n");
  ASSERT_TRUE(fourth) << fourth.error().display();
  EXPECT_EQ(*fourth, DataAddonChange::Updated);
  EXPECT_EQ(read_file(toc), prices::data_addon_toc());
}

TEST(DataAddon, CountsAsInstalledUntilBothFilesAreThere) {
  // What a run cut short leaves: the game has not seen the whole addon yet,
  // so the player must still be asked to restart it.
  struct Case {
    const char* what;
    bool toc, data;
    DataAddonChange change;
  };
  // Only a folder with both files counts as an update. Every case ends with Data.lua holding the
  // new text.
  const Case cases[] = {
      {"an empty folder", false, false, DataAddonChange::Installed},
      {"the TOC alone", true, false, DataAddonChange::Installed},
      {"Data.lua alone", false, true, DataAddonChange::Installed},
      {"both files", true, true, DataAddonChange::Updated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const auto dir = scratch.path() / "Tallowmarch_Data";
    fs::create_directories(dir);
    if (c.toc) write_file(dir / "Tallowmarch_Data.toc", prices::data_addon_toc());
    if (c.data) write_file(dir / "Data.lua", "old\n");
    EXPECT_EQ(prices::install_data_addon(scratch.path(), "x"), c.change);
    EXPECT_EQ(read_file(dir / "Data.lua"), "x");
  }
}

#if !defined(_WIN32)
// Windows: making a symbolic link needs a privilege a test cannot count on.
TEST(DataAddon, LinkLeftAlone) {
  TempDir scratch;
  const fs::path addons = scratch.path() / "AddOns";
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(addons);
  fs::create_directories(elsewhere);
  write_file(elsewhere / "Data.lua", "players own\n");

  // Through a directory link the call writes nothing and reports Unchanged. The player's own file
  // stays as it was, and no TOC appears at the link's target.
  fs::create_directory_symlink(elsewhere, addons / "Tallowmarch_Data");
  EXPECT_EQ(prices::install_data_addon(addons, "new\n"), DataAddonChange::Unchanged);
  EXPECT_EQ(read_file(elsewhere / "Data.lua"), "players own\n");
  EXPECT_FALSE(fs::exists(elsewhere / "Tallowmarch_Data.toc"));

  // A link that points nowhere: nothing is created at its target.
  fs::remove(addons / "Tallowmarch_Data");
  // A dangling link: the missing target is not created, and the link itself is kept.
  fs::create_directory_symlink(scratch.path() / "missing", addons / "Tallowmarch_Data");
  EXPECT_EQ(prices::install_data_addon(addons, "new\n"), DataAddonChange::Unchanged);
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));
  EXPECT_TRUE(fs::is_symlink(addons / "Tallowmarch_Data"));
}

#endif

TEST(DataAddon, Errors) {
  TempDir scratch;
  // A file where the folder belongs.
  write_file(scratch.path() / "Tallowmarch_Data", "file");
  // A regular file at the folder's path is an Io error that names that path.
  auto r = prices::install_data_addon(scratch.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().path(), scratch.path() / "Tallowmarch_Data");
  EXPECT_EQ(r.error().display(),
            (scratch.path() / "Tallowmarch_Data").string() + ": Not a directory (os error 20)");

  // Data.lua cannot be written: the TOC written before it stays, and the
  // next call retries the data file only; the addon is new until then.
  const fs::path addons = scratch.path() / "AddOns";
  // A directory named Data.lua makes the write of the data file fail after the TOC is in place.
  fs::create_directories(addons / "Tallowmarch_Data" / "Data.lua");
  r = prices::install_data_addon(addons, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(read_file(addons / "Tallowmarch_Data" / "Tallowmarch_Data.toc"),
            prices::data_addon_toc());
  fs::remove(addons / "Tallowmarch_Data" / "Data.lua");
  // Once the obstacle is gone, the result is still Installed, since the failed run never had both
  // files in place.
  EXPECT_EQ(prices::install_data_addon(addons, "x"), DataAddonChange::Installed);
}

TEST(DataAddon, WriteIfChanged) {
  TempDir scratch;
  const fs::path file = scratch.path() / "f";
  // The result is true only when the file was written. The same length with a different byte
  // ("abd") still counts as a change, and empty content empties an existing file.
  EXPECT_EQ(prices::write_if_changed(file, "abc"), true);  // missing
  EXPECT_EQ(prices::write_if_changed(file, "abc"), false);
  EXPECT_EQ(prices::write_if_changed(file, "abd"), true);  // same length
  EXPECT_EQ(prices::write_if_changed(file, "abdx"), true);
  EXPECT_EQ(prices::write_if_changed(file, ""), true);
  EXPECT_EQ(prices::write_if_changed(file, ""), false);
  EXPECT_EQ(read_file(file), "");
  // Larger than one read.
  std::string big(200000, 'q');
  EXPECT_EQ(prices::write_if_changed(file, big), true);
  EXPECT_EQ(prices::write_if_changed(file, big), false);
  // Only the last of the 200000 bytes differs, so the comparison must reach the end of the file.
  big.back() = 'r';
  EXPECT_EQ(prices::write_if_changed(file, big), true);
  EXPECT_EQ(read_file(file), big);
}

// The real Lua 5.1 reads what the price files said.
TEST(DataAddon, LoadedByLua) {
  // The horde file carries a key with a space and null fields. The alliance file lists its columns
  // in another order, and one of its rows is shorter than the columns.
  auto horde = prices::parse_current(R"({"format": 1, "market": "US-Area52-Horde",
      "generated": 1700000100, "columns": ["key", "value", "min", "qty", "soldPerDay"],
      "rows": [["12345", 150000, 99000, 12, 3.456], ["12345:-3", 7.5, null, 2, 0.125],
               ["999", null, null, null, null], ["bad key", 1, 1, 1, 1]]})");
  auto alliance = prices::parse_current(R"({"format": 1, "market": "EU-Kazzak-Alliance",
      "generated": 1700000000, "columns": ["soldPerDay", "key", "qty"],
      "rows": [[1e21, "4294967295:2147483647", 5], [-1, "1"]]})");
  ASSERT_TRUE(horde && alliance);
  const std::vector<MarketPrices> markets = {*alliance, *horde};
  TempDir scratch;
  ASSERT_EQ(
      prices::install_data_addon(scratch.path(), prices::render_data_lua(1700000100, markets)),
      DataAddonChange::Installed);

  // ARG is the path of Data.lua. The script prints format and generated, then each market in
  // sorted key order, and splits each row on commas. tonumber turns empty fields into nil, so a
  // missing value prints as "nil".
  constexpr std::string_view kDump = R"(
    dofile(ARG)
    local d = TallowmarchAppData
    print("format", d.format, "generated", string.format("%d", d.generated))
    local keys = {}
    for k in pairs(d.markets) do keys[#keys + 1] = k end
    table.sort(keys)
    for _, k in ipairs(keys) do
      local m = d.markets[k]
      print(k, string.format("%d", m.t))
      for line in m.rows:gmatch("([^\n]*)\n") do
        local f = {}
        for field in (line .. ","):gmatch("([^,]*),") do f[#f + 1] = field end
        print("", f[1], tonumber(f[2]), tonumber(f[3]), tonumber(f[4]), tonumber(f[5]))
      end
    end)";
  // In the expected output, 1e21 written out in full is read back as a number and printed by Lua
  // as "1e+21". Sold-per-day shows the two-decimal rendering, 3.456 as 3.46 and 0.125 as 0.12, and
  // the row with the spaced key is absent.
  EXPECT_EQ(test::run_lua(kDump, scratch.path() / "Tallowmarch_Data" / "Data.lua"),
            "format\t1\tgenerated\t1700000100\n"
            "EU-Kazzak-Alliance\t1700000000\n"
            "\t4294967295:2147483647\tnil\tnil\t5\t1e+21\n"
            "\t1\tnil\tnil\tnil\tnil\n"
            "US-Area52-Horde\t1700000100\n"
            "\t12345\t150000\t99000\t12\t3.46\n"
            "\t12345:-3\t8\tnil\t2\t0.12\n"
            "\t999\tnil\tnil\tnil\tnil\n");
}
