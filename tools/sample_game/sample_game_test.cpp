// The demo's sample game must be one the engine finds and reads as it would a real one: a
// layout or file-form drift would leave the demo with nothing to sync.
#include <gtest/gtest.h>

#include <string>

#include "child_process.hpp"
#include "install/install.hpp"
#include "platform/game_roots.hpp"
#include "prices/prices.hpp"
#include "savedvars/savedvars.hpp"
#include "scan/scan.hpp"
#include "tempdir.hpp"

namespace tallowmarch {
namespace {

// This is passed to the sample game as its current time, so each scan's expected age is measured
// from it.
constexpr int64_t kNow = 1'750'000'000;

TEST(SampleGame, IsFoundInTheDefaultWinePrefixAndItsScansDecode) {
  test::TempDir home;
  // Builds the sample install under the temporary home directory, then checks that the run
  // succeeded before looking for the install.
  const auto made = test::run({.argv = {SAMPLE_GAME, home.path().string(), std::to_string(kNow)},
                               .out = test::Stream::null()});
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->exit.success()) << made->exit.describe();

  // Only HOME is set, as on a desktop without WINEPREFIX.
  const auto roots =
      platform::game_roots([&](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home.path().string();
        return std::nullopt;
      });
  const auto installs = install::discover(roots, {});
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].flavor, "_retail_");
  EXPECT_TRUE(installs[0].addon);
  ASSERT_EQ(installs[0].saved_variables.size(), 1u);
  // The saved-variables file must sit two levels below a directory named DEMO.
  EXPECT_EQ(installs[0].saved_variables[0].parent_path().parent_path().filename(), "DEMO");

  // The outer expected reports a parse failure, and the inner optional checks that an export is
  // actually present.
  auto exported = savedvars::load_export(test::read_file(installs[0].saved_variables[0]));
  ASSERT_TRUE(exported.has_value()) << exported.error().display();
  ASSERT_TRUE(exported->has_value());
  const auto& scans = (*exported)->scans;

  struct Expected {
    const char* id;
    int64_t age;
    std::size_t rows;
  };
  // Ages are in seconds: one hour, ten minutes, and two days for the old scan. The scans must come
  // back in this order.
  const Expected expected[] = {
      {"demo-scan-1", 3600, 3}, {"demo-scan-2", 600, 2}, {"demo-scan-old", 2 * 86400, 1}};
  ASSERT_EQ(scans.size(), std::size(expected));
  for (std::size_t i = 0; i < scans.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(scans[i].id, expected[i].id);
    EXPECT_EQ(scans[i].kind, "full");
    // For example, demo-scan-1 must have time kNow - 3600 = 1'749'996'400.
    EXPECT_EQ(kNow - scans[i].time, expected[i].age);
    EXPECT_TRUE(prices::valid_market_key(scans[i].market));
    auto rows = scan::decode_rows(scans[i]);
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    EXPECT_EQ(rows->size(), expected[i].rows);
    // The auction count stored in each scan must match the number of rows that decode from it.
    EXPECT_EQ(static_cast<int64_t>(rows->size()), scans[i].auctions);
  }
  const ScanRow variant{2592, -3, 1, 9800, 9000, 4};
  // The dereference is safe because the loop's ASSERT already returned if decoding scans[0] had
  // failed. This checks one exact row field by field.
  EXPECT_EQ(scan::decode_rows(scans[0])->back(), variant);
}

}  // namespace
}  // namespace tallowmarch
