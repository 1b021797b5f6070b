// The engine record: reporting, settings commands, the status snapshot and
// the parts of the pass that need no network.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine_fixtures.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "sync/syncer.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;

namespace {

class SyncerTest : public ::testing::Test {
 protected:
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  tw::test::GameFixture game;
  tw::Syncer engine = tw::test::make_syncer(game, store);

  tw::UploadRecord record(int64_t time, tw::UploadStatus status = tw::UploadStatus::Pending) {
    return {"uuid", "EU-Realm-Horde", time, 1, status, 2, 5, std::nullopt};
  }
};

}  // namespace

TEST_F(SyncerTest, ActivityKeepsTheFiftyNewestNewestFirst) {
  for (int i = 0; i < 51; ++i) engine.note(i, "note " + std::to_string(i));
  ASSERT_EQ(engine.activity.size(), 50u);
  EXPECT_EQ(engine.activity.front().text, "note 50");
  EXPECT_EQ(engine.activity.front().at, 50);
  EXPECT_EQ(engine.activity.back().text, "note 1");
  EXPECT_FALSE(engine.error);
}

TEST_F(SyncerTest, WarningIsNotedAndShownUntilTheNextPass) {
  engine.warn(7, "first");
  engine.warn(8, "second");
  EXPECT_EQ(engine.error, "second");
  EXPECT_EQ(engine.activity.front().text, "second");
  EXPECT_EQ(engine.activity.size(), 2u);
  // A pass clears it: its status no longer shows it.
  auto status = engine.run_pass(9, false);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.activity.size(), 2u);
}

TEST_F(SyncerTest, SharingOffSkipsPendingRecordsForGood) {
  engine.state.uploads["a"] = record(1);
  engine.state.uploads["b"] = record(2);
  engine.state.uploads["c"] = record(3, tw::UploadStatus::Uploaded);
  engine.set_share(false);
  EXPECT_EQ(engine.state.uploads["a"].status, tw::UploadStatus::Skipped);
  EXPECT_EQ(engine.state.uploads["b"].status, tw::UploadStatus::Skipped);
  EXPECT_EQ(engine.state.uploads["b"].attempts, 2u);
  EXPECT_EQ(engine.state.uploads["b"].at, 5);
  EXPECT_EQ(engine.state.uploads["c"].status, tw::UploadStatus::Uploaded);
  engine.set_share(true);
  EXPECT_TRUE(engine.state.settings.share);
  EXPECT_EQ(engine.state.uploads["a"].status, tw::UploadStatus::Skipped);
}

TEST_F(SyncerTest, AddAndRemovePathsCompareByComponents) {
  engine.add_path("/games/wow");
  engine.add_path("/games/wow/");
  engine.add_path("/games//wow");
  engine.add_path("/games/WoW");
  EXPECT_EQ(engine.state.settings.paths,
            (std::vector<std::filesystem::path>{"/games/wow", "/games/WoW"}));
  engine.state.settings.paths.push_back("/games/wow/");
  engine.remove_path("/games/wow");
  EXPECT_EQ(engine.state.settings.paths, (std::vector<std::filesystem::path>{"/games/WoW"}));
  engine.remove_path("/not/there");
  EXPECT_EQ(engine.state.settings.paths.size(), 1u);
}

TEST_F(SyncerTest, WatchDirsAreSortedAndUnique) {
  tw::GameInstall a{"/w/_retail_",
                    "_retail_",
                    {"/w/_retail_/WTF/Account/b/SavedVariables/Tallowmarch.lua",
                     "/w/_retail_/WTF/Account/A/SavedVariables/Tallowmarch.lua"},
                    true};
  tw::GameInstall b{"/w/_retail_/",
                    "_retail_",
                    {"/w/_retail_/WTF/Account/A/SavedVariables//Tallowmarch.lua"},
                    true};
  engine.installs = {a, b};
  EXPECT_EQ(engine.watch_dirs(),
            (std::vector<std::filesystem::path>{"/w/_retail_/WTF/Account/A/SavedVariables",
                                                "/w/_retail_/WTF/Account/b/SavedVariables"}));
}

TEST_F(SyncerTest, StatusUploadsNewestTwentyWithStableTies) {
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%02d", i);
    engine.state.uploads[id] = record(i);
  }
  auto s = engine.status();
  ASSERT_EQ(s.uploads.size(), 20u);
  EXPECT_EQ(s.uploads.front().id, "s24");
  EXPECT_EQ(s.uploads.back().id, "s05");

  engine.state.uploads.clear();
  for (int i = 0; i < 21; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "t%02d", i);
    engine.state.uploads[id] = record(100);
  }
  s = engine.status();
  ASSERT_EQ(s.uploads.size(), 20u);
  EXPECT_EQ(s.uploads.front().id, "t00");
  EXPECT_EQ(s.uploads.back().id, "t19");  // the highest id is the one dropped
}

TEST_F(SyncerTest, StatusRows) {
  engine.state.settings.staging = true;
  engine.state.session = "tok";
  engine.state.account = "player";
  engine.installs = {
      {"/w/_retail_",
       "_retail_",
       {"/w/_retail_/WTF/Account/ACC1/SavedVariables/Tallowmarch.lua",
        "/w/_retail_/WTF/Account/acc2/SavedVariables/Tallowmarch.lua"},
       true},
      {"/w/_classic_", "_classic_", {}, true},
  };
  engine.new_addon_dirs = {"/w/_classic_/Interface/AddOns/"};
  tw::MarketCache m;
  m.prices.key = "US-Other-Horde";  // a hand-edited file: the stored key counts
  m.prices.generated = 77;
  m.prices.rows.resize(3);
  engine.state.markets["EU-Realm-Horde"] = m;

  auto s = engine.status();
  EXPECT_FALSE(s.staging);
  EXPECT_FALSE(s.dev_tools);
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.account, "player");
  ASSERT_EQ(s.installs.size(), 2u);
  EXPECT_EQ(s.installs[0].accounts, (std::vector<std::string>{"ACC1", "acc2"}));
  EXPECT_FALSE(s.installs[0].needs_restart);
  EXPECT_TRUE(s.installs[1].accounts.empty());
  EXPECT_TRUE(s.installs[1].needs_restart);
  ASSERT_EQ(s.markets.size(), 1u);
  EXPECT_EQ(s.markets[0], (tw::MarketInfo{"EU-Realm-Horde", 77, 3}));
  EXPECT_FALSE(s.signing_in);
}

TEST_F(SyncerTest, PruneRemovesRecordsThirtyDaysOld) {
  const int64_t now = 10'000'000;
  engine.state.uploads["old"] = record(now - 2'592'000, tw::UploadStatus::Uploaded);
  engine.state.uploads["young"] = record(now - 2'591'999);
  engine.state.uploads["future"] = record(INT64_MAX);
  engine.state.uploads["ancient"] = record(INT64_MIN);
  engine.prune_uploads(now);
  EXPECT_EQ(engine.state.uploads.size(), 2u);
  EXPECT_TRUE(engine.state.uploads.contains("young"));
  EXPECT_TRUE(engine.state.uploads.contains("future"));
}

TEST_F(SyncerTest, PassSavesStateAndReportsASaveFailure) {
  auto s = engine.run_pass(1, true);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(std::filesystem::exists(game.data_dir() / "state.json"));

  // A data folder that cannot be created: the pass warns and goes on.
  tw::test::write_file(game.root() / "blocker", "x");
  auto blocked = tw::test::make_syncer(game, store, game.root() / "blocker" / "data");
  s = blocked.run_pass(2, false);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("Couldn't save settings: ")) << *s.error;
  EXPECT_EQ(s.activity.front().text, *s.error);
}

TEST(SyncClock, UnixNowIsWholeSecondsSinceTheEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = tw::sync::unix_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1);
}
