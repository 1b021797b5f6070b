/*
 * Runs tray_tooltip over a table of Status values, each built by one lambda, to show which
 * condition decides the text. The table also shows how staging changes the prefix.
 */
#include "shell/tray_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallowmarch::app {
namespace {

TEST(TrayTooltip, TakesTheFirstLineThatApplies) {
  const InstallInfo install{"/games/wow/_retail_", "retail", true, {}, false};
  const MarketInfo market{"eu", 1, 2};
  struct Case {
    const char* name;
    Status status;
    const char* tooltip;
  };
  // make fills only the fields the tooltip reads. installs adds the one shared install, and
  // markets repeats the same market that many times, so only the count can matter.
  auto make = [&](bool staging, std::optional<std::string> error, bool signed_in, bool installs,
                  std::optional<int64_t> last_download, size_t markets) {
    Status s;
    s.staging = staging;
    s.error = std::move(error);
    s.signed_in = signed_in;
    if (installs) s.installs = {install};
    s.last_download = last_download;
    s.markets.assign(markets, market);
    return s;
  };
  // Rows follow priority: error, then sign-in, then installs, then whether any download time is
  // set, then the market count. An empty error string still counts as an error, and a download
  // time of zero still counts as downloaded.
  const Case cases[] = {
      {"error wins over signed out", make(false, "disk full", false, false, 5, 2),
       "Tallowmarch: disk full"},
      {"empty error text is still the error", make(false, "", true, true, 5, 2), "Tallowmarch: "},
      {"not signed in", make(false, {}, false, true, 5, 2), "Tallowmarch: not signed in"},
      {"no installs", make(false, {}, true, false, 5, 2), "Tallowmarch: game not found"},
      {"no download yet", make(false, {}, true, true, {}, 2), "Tallowmarch: waiting for prices"},
      {"downloaded, no markets", make(false, {}, true, true, 0, 0),
       "Tallowmarch: prices for 0 market(s)"},
      {"downloaded", make(false, {}, true, true, 9, 3), "Tallowmarch: prices for 3 market(s)"},
      {"staging", make(true, {}, false, false, {}, 0), "Tallowmarch (staging): not signed in"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.status), c.tooltip) << c.name;
}

}  // namespace
}  // namespace tallowmarch::app
