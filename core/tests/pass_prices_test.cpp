// The whole engine without a window, as it downloads prices and writes the
// data addon and its own state: the pass fixture (support/pass_fixture.hpp)
// driven through Syncer::run_pass with chosen times.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "pass_fixture.hpp"

namespace tw = tallowmarch;
using namespace tallowmarch::test;  // the pass fixture's scans, prices and file checks
using Engine = tw::test::PassFixture;
using tw::fakenet::Canned;
using tw::fakenet::Endpoint;

TEST_F(Engine, DownloadsPricesAndWritesTheDataAddonThatTheGameLoads) {
  sign_in();
  serve_prices();
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(status.last_download, kNow);
  EXPECT_EQ(saved().markets.size(), 2u);
  ASSERT_EQ(status.markets.size(), 2u);
  EXPECT_EQ(status.markets[0], (tw::MarketInfo{"EU-Kazzak-Horde", kNow - 10, 2}));
  EXPECT_EQ(status.activity.back().text, "Downloaded new prices for 2 market(s)");

  const auto addons = install / "Interface" / "AddOns";
  const std::string installed_note = "Installed Tallowmarch_Data in " + addons.string();
  EXPECT_EQ(status.activity.front().text, installed_note);
  ASSERT_EQ(status.installs.size(), 1u);
  EXPECT_TRUE(status.installs[0].needs_restart);
  const auto data_lua = addons / "Tallowmarch_Data" / "Data.lua";
  EXPECT_EQ(tw::test::read_file(data_lua),
            "-- Written by the Tallowmarch app. Any change here is replaced on the next update.\n"
            "TallowmarchAppData = {\n"
            "  format = 1,\n"
            "  generated = 1749999990,\n"
            "  markets = {\n"
            "    [\"EU-Kazzak-Horde\"] = { t = 1749999990, rows = [[\n"
            "19019,50000,40000,3,0.12\n"
            "2589:-3,1200,,9,2\n"
            "]] },\n"
            "    [\"US-Area52-Alliance\"] = { t = 1749999985, rows = [[\n"
            "1,100,90,1,\n"
            "]] },\n"
            "  },\n"
            "}\n");
#if !defined(_WIN32)
  // (Windows has no modes.)
  struct stat st;
  ASSERT_EQ(::stat(data_lua.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  // The real interpreter reads what the price files said.
  const std::string dump = tw::test::run_lua(
      "dofile(ARG) for k, m in pairs(TallowmarchAppData.markets) do "
      "io.write(k, ' ', m.t, ' ', #m.rows, ';') end io.write(TallowmarchAppData.generated)",
      data_lua);
  EXPECT_NE(dump.find("EU-Kazzak-Horde 1749999990 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("US-Area52-Alliance 1749999985 "), std::string::npos) << dump;
  EXPECT_TRUE(dump.ends_with("1749999990")) << dump;

  // Nothing new: the files keep their inode and time stamps, and no restart
  // note comes again, though needs_restart stays.
  const auto before = std::filesystem::last_write_time(data_lua);
  status = engine.run_pass(kNow + 60, true);
  EXPECT_EQ(std::filesystem::last_write_time(data_lua), before);
  EXPECT_TRUE(status.installs[0].needs_restart);
  EXPECT_EQ(activity_count(status, installed_note), 1u);
}

TEST_F(Engine, PriceIntervalRetryDelayForceAndConditionalRequests) {
  sign_in();
  serve_prices();
  auto engine = make();
  engine.run_pass(kNow, false);
  ASSERT_EQ(price_requests(), 1u);
  const auto cached_etag = saved().markets_etag;
  ASSERT_TRUE(cached_etag);

  engine.run_pass(kNow + 599, false);
  EXPECT_EQ(price_requests(), 1u);
  auto status = engine.run_pass(kNow + 600, false);
  ASSERT_EQ(price_requests(), 2u);
  // Unchanged index: a 304 for the old ETag; only last_download moves.
  EXPECT_EQ(net.requests_to("/v1/prices/markets.json").back().header("If-None-Match"), cached_etag);
  EXPECT_EQ(status.last_download, kNow + 600);
  EXPECT_EQ(net.requests_to("/v1/prices/eu/kazzak-horde.json").size(), 1u);

  // A forced pass checks at once.
  engine.run_pass(kNow + 601, true);
  EXPECT_EQ(price_requests(), 3u);

  // A failure holds unforced checks back for 60 s.
  net.set_reply(Endpoint::Prices, Canned{503, "down"});
  status = engine.run_pass(kNow + 1300, false);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("Couldn't download prices: network: ")) << *status.error;
  EXPECT_EQ(status.last_download, kNow + 601);
  net.clear_reply(Endpoint::Prices);
  engine.run_pass(kNow + 1359, false);
  EXPECT_EQ(price_requests(), 4u);
  engine.run_pass(kNow + 1360, false);
  EXPECT_EQ(price_requests(), 5u);
}

TEST_F(Engine, UnauthorizedPriceRequestsEndTheCheckQuietly) {
  sign_in();
  serve_prices();
  net.set_reply(Endpoint::Prices, Canned{401, "expired"});
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  EXPECT_FALSE(status.error);
  EXPECT_FALSE(status.last_download);
  EXPECT_EQ(token_requests(), 1u);
  // Not held back: the next pass tries again with a fresh token.
  net.clear_reply(Endpoint::Prices);
  status = engine.run_pass(kNow + 1, false);
  EXPECT_EQ(status.last_download, kNow + 1);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(Engine, UnauthorizedPriceFileEndsTheCheckQuietlyAndKeepsEarlierMarkets) {
  sign_in();
  auto engine = make();
  const auto old_index_etag = newer_index_after_a_check(engine, "us/area52-alliance-2.json");
  ASSERT_EQ(token_requests(), 1u);

  // The second file answers 401.
  net.set_price_file("us/area52-alliance-2.json", market_file("US-Area52-Alliance", kNow, {}));
  net.set_price_reply("us/area52-alliance-2.json", Canned{401, "expired"});
  auto status = engine.run_pass(kNow + 600, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(status.last_download, kNow);
  ASSERT_EQ(net.requests_to("/v1/prices/us/area52-alliance-2.json").size(), 1u);
  EXPECT_TRUE(net.requests_to("/v1/prices/kr/azshara.json").empty());
  // The market stored before the 401 is kept; the one refused is as it was.
  EXPECT_EQ(market(status, "EU-Kazzak-Horde"), (tw::MarketInfo{"EU-Kazzak-Horde", kNow, 0}));
  EXPECT_EQ(market(status, "US-Area52-Alliance"),
            (tw::MarketInfo{"US-Area52-Alliance", kNow - 15, 1}));
  EXPECT_FALSE(market(status, "KR-Azshara-Horde"));
  const auto state = saved();
  ASSERT_TRUE(state.markets.contains("EU-Kazzak-Horde"));
  EXPECT_EQ(state.markets.at("EU-Kazzak-Horde").path, "eu/kazzak-horde-2.json");
  EXPECT_EQ(state.markets_etag, old_index_etag);

  // No retry delay: the very next pass checks again, with a new ingest
  // token and the old index ETag.
  net.clear_price_reply("us/area52-alliance-2.json");
  status = engine.run_pass(kNow + 601, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(net.requests_to("/v1/prices/markets.json").back().header("If-None-Match"),
            old_index_etag);
  EXPECT_EQ(status.last_download, kNow + 601);
  EXPECT_EQ(status.markets.size(), 3u);
}

TEST_F(Engine, FailingMiddleMarketKeepsEarlierOnesAndTheOldIndexEtag) {
  sign_in();
  auto engine = make();
  // The second file is missing.
  const auto old_index_etag = newer_index_after_a_check(engine, "us/missing.json");
  auto status = engine.run_pass(kNow + 600, false);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("Couldn't download prices: ")) << *status.error;
  ASSERT_TRUE(market(status, "EU-Kazzak-Horde"));
  EXPECT_EQ(market(status, "EU-Kazzak-Horde")->generated, kNow);
  const auto state = saved();
  ASSERT_TRUE(state.markets.contains("EU-Kazzak-Horde"));
  EXPECT_EQ(state.markets.at("EU-Kazzak-Horde").path, "eu/kazzak-horde-2.json");
  EXPECT_TRUE(net.requests_to("/v1/prices/kr/azshara.json").empty());
  EXPECT_EQ(state.markets_etag, old_index_etag);
  EXPECT_EQ(status.last_download, kNow);
  // The cached ETag of a market goes along even when its path changed.
  EXPECT_TRUE(net.requests_to("/v1/prices/eu/kazzak-horde-2.json").back().header("If-None-Match"));

  engine.run_pass(kNow + 1200, false);
  EXPECT_EQ(net.requests_to("/v1/prices/markets.json").back().header("If-None-Match"),
            old_index_etag);
}

TEST_F(Engine, PriceFileNamingAnotherMarketFailsTheCheck) {
  sign_in();
  net.set_price_file("markets.json", index_file({{"EU-Kazzak-Horde", "eu/k.json", kNow}}));
  net.set_price_file("eu/k.json", market_file("EU-Draenor-Horde", kNow, {}));
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(*status.error,
            "Couldn't download prices: price data: eu/k.json holds EU-Draenor-Horde");
  EXPECT_TRUE(status.markets.empty());
  EXPECT_TRUE(saved().markets.empty());
}

TEST_F(Engine, UnlistedMarketsArePrunedAndTheDataAddonFollows) {
  sign_in();
  serve_prices();
  auto engine = make();
  engine.run_pass(kNow, false);
  net.set_price_file("markets.json",
                     index_file({{"US-Area52-Alliance", "us/area52-alliance.json", kNow - 10}}));
  auto status = engine.run_pass(kNow + 600, false);
  ASSERT_EQ(status.markets.size(), 1u);
  EXPECT_EQ(status.markets[0].key, "US-Area52-Alliance");
  const auto data_lua = install / "Interface" / "AddOns" / "Tallowmarch_Data" / "Data.lua";
  EXPECT_EQ(tw::test::read_file(data_lua).find("EU-Kazzak-Horde"), std::string::npos);

  // The last market goes: nothing more is written, the old file stays.
  net.set_price_file("markets.json", index_file({}));
  status = engine.run_pass(kNow + 1200, false);
  EXPECT_TRUE(status.markets.empty());
  EXPECT_TRUE(saved().markets.empty());
  EXPECT_NE(tw::test::read_file(data_lua).find("US-Area52-Alliance"), std::string::npos);
}

#if !defined(_WIN32)
// Linux only: making a link on Windows needs a privilege a test cannot count on.
TEST_F(Engine, DataAddonOnlyWhereTheAddonIsAndNeverThroughALink) {
  sign_in();
  serve_prices();
  const auto bare = game.make_install("_classic_", false);
  game.write_saved_variables(bare, "ACC1", tw::test::export_lua(kNow, "2.4.1", {}));
  const auto linked = game.make_install("_ptr_");
  const auto elsewhere = game.root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere,
                                            linked / "Interface" / "AddOns" / "Tallowmarch_Data");
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_FALSE(std::filesystem::exists(bare / "Interface" / "AddOns" / "Tallowmarch_Data"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(install / "Interface" / "AddOns" / "Tallowmarch_Data" /
                                      "Tallowmarch_Data.toc"));
}

#endif

TEST_F(Engine, SignedOutMakesNoRequestButStillWritesCachedPrices) {
  sign_in();
  serve_prices();
  {
    auto engine = make();
    engine.run_pass(kNow, false);
  }
  store->entries.clear();
  std::filesystem::remove_all(install / "Interface" / "AddOns" / "Tallowmarch_Data");
  net.clear_requests();
  auto engine = make();
  auto status = engine.run_pass(kNow + 5000, true);
  EXPECT_TRUE(net.requests().empty());
  EXPECT_TRUE(
      std::filesystem::exists(install / "Interface" / "AddOns" / "Tallowmarch_Data" / "Data.lua"));
  EXPECT_TRUE(status.installs[0].needs_restart);
}

// Every pass ends in a save, but a pass that changes nothing writes no file:
// state.json and the data addon keep their inode, time stamps and bytes.
TEST_F(Engine, IdlePassWritesNoFileAndAChangedOneWritesState) {
  auto engine = engine_with_prices();
  const auto files = saved_files();
  std::vector<FileSeen> before;
  for (const auto& f : files) before.push_back(seen(f));

  for (const int64_t at : {kNow + 60, kNow + 120}) {
    net.clear_requests();
    const auto status = engine.run_pass(at, false);
    EXPECT_FALSE(status.error) << *status.error;
    EXPECT_TRUE(net.requests().empty());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(seen(files[i]), before[i]) << files[i];
  }

  // A check the index answers with 304 changes only the time of the last
  // download: state.json is written again, the data addon is not.
  auto status = engine.run_pass(kNow + 600, false);
  EXPECT_EQ(price_requests(), 1u);
  EXPECT_EQ(status.last_download, kNow + 600);
  EXPECT_EQ(saved().last_download, kNow + 600);
  EXPECT_NE(seen(files[0]).identity.file_id, before[0].identity.file_id);
  EXPECT_EQ(seen(files[1]), before[1]);

  // Commands between passes change the state the next save writes, also
  // where the old and new state compare equal: a path spelled anew.
  const auto spelled = [&](std::string_view sep) { return game.root() / fmt::format("a{}b", sep); };
  engine.add_path(spelled("//"));
  engine.run_pass(kNow + 660, false);
  ASSERT_EQ(saved().settings.paths, (std::vector{spelled("//")}));
  engine.remove_path(spelled("//"));
  engine.add_path(spelled("/"));
  engine.run_pass(kNow + 720, false);
  const auto paths = saved().settings.paths;
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].native(), spelled("/").native());
  engine.set_share(false);
  engine.run_pass(kNow + 780, false);
  EXPECT_FALSE(saved().settings.share);
}

// A file deleted or changed by hand between passes is written again at the
// next pass, whatever stamp the edit left, and is then left alone again.
TEST_F(Engine, FilesChangedByHandAreWrittenAgainAtTheNextPass) {
  auto engine = engine_with_prices();
  for (const auto& file : saved_files()) {
    const std::string bytes = tw::test::read_file(file);
    for (const auto& edit : kHandEdits) {
      SCOPED_TRACE(file.string() + ": " + edit.name);
      edit.apply(file);
      engine.run_pass(kNow + 60, false);
      ASSERT_TRUE(std::filesystem::exists(file));
      EXPECT_EQ(tw::test::read_file(file), bytes);
      const auto written = seen(file);
      engine.run_pass(kNow + 60, false);
      EXPECT_EQ(seen(file), written);
    }
  }
}
