// The engine record: reporting, settings commands and the status snapshot,
// set up through state.json and a game laid out on disk and observed through
// the Status and state.json, with no network.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine_fixtures.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "secrets/secrets.hpp"
#include "sync/syncer.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;
using tw::UploadStatus;

namespace {

class SyncerTest : public ::testing::Test {
 protected:
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  tw::test::GameFixture game;

  static tw::UploadRecord record(int64_t time, UploadStatus status = UploadStatus::Pending) {
    return {"uuid", "EU-Realm-Horde", time, 1, status, 2, 5, std::nullopt};
  }

  // An engine that starts from `state` as its state.json.
  tw::Syncer engine_with(const tw::State& state) {
    tw::test::write_file(tw::state_path(game.data_dir()), tw::state::to_json(state));
    return tw::test::make_syncer(game, store);
  }
  tw::Syncer engine() { return tw::test::make_syncer(game, store); }

  tw::State saved() const { return tw::test::saved_state(game.data_dir()); }
};

std::vector<std::string> ids_of(const std::vector<tw::UploadInfo>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

}  // namespace

TEST_F(SyncerTest, ActivityKeepsTheFiftyNewestNewestFirst) {
  auto e = engine();
  for (int i = 0; i < 51; ++i) e.note(i, "note " + std::to_string(i));
  const auto s = e.status();
  ASSERT_EQ(s.activity.size(), 50u);
  EXPECT_EQ(s.activity.front(), (tw::ActivityEntry{"note 50", 50}));
  EXPECT_EQ(s.activity.back().text, "note 1");
  EXPECT_FALSE(s.error);
}

TEST_F(SyncerTest, WarningIsNotedAndShownUntilTheNextPass) {
  auto e = engine();
  e.warn(7, "first");
  e.warn(8, "second");
  auto s = e.status();
  EXPECT_EQ(s.error, "second");
  ASSERT_EQ(s.activity.size(), 2u);
  EXPECT_EQ(s.activity.front().text, "second");
  // A pass clears it: its status no longer shows it.
  s = e.run_pass(9, false);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.activity.size(), 2u);
}

TEST_F(SyncerTest, SharingOffSkipsPendingRecordsForGood) {
  tw::State state;
  state.uploads["a"] = record(1);
  state.uploads["b"] = record(2);
  state.uploads["c"] = record(3, UploadStatus::Uploaded);
  auto e = engine_with(state);
  e.set_share(false);
  auto s = e.status();
  EXPECT_FALSE(s.share);
  const std::map<std::string, UploadStatus> skipped = {
      {"a", UploadStatus::Skipped}, {"b", UploadStatus::Skipped}, {"c", UploadStatus::Uploaded}};
  for (const auto& row : s.uploads) EXPECT_EQ(row.status, skipped.at(row.id)) << row.id;

  e.set_share(true);
  e.run_pass(10, false);
  const auto file = saved();
  EXPECT_TRUE(file.settings.share);
  EXPECT_EQ(file.uploads.at("a").status, UploadStatus::Skipped);
  EXPECT_EQ(file.uploads.at("b").status, UploadStatus::Skipped);
  EXPECT_EQ(file.uploads.at("b").attempts, 2u);
  EXPECT_EQ(file.uploads.at("b").at, 5);
  EXPECT_EQ(file.uploads.at("c").status, UploadStatus::Uploaded);
}

TEST_F(SyncerTest, AddAndRemovePathsCompareByComponents) {
  tw::State state;
  state.settings.paths = {"/games/wow/", "/games/wow"};  // hand-edited: listed twice
  auto e = engine_with(state);
  e.add_path("/games/wow");
  e.add_path("/games//wow");
  e.add_path("/games/WoW");
  EXPECT_EQ(e.status().paths,
            (std::vector<std::filesystem::path>{"/games/wow/", "/games/wow", "/games/WoW"}));
  e.remove_path("/games/wow");
  EXPECT_EQ(e.status().paths, (std::vector<std::filesystem::path>{"/games/WoW"}));
  e.remove_path("/not/there");
  e.run_pass(1, false);
  EXPECT_EQ(saved().settings.paths, (std::vector<std::filesystem::path>{"/games/WoW"}));
}

TEST_F(SyncerTest, WatchDirsAreTheSavedVariablesFoldersSortedAndUnique) {
  const auto retail = game.make_install("_retail_");
  const auto classic = game.make_install("_classic_");
  game.write_saved_variables(retail, "b", "");
  game.write_saved_variables(retail, "A", "");
  game.write_saved_variables(classic, "A", "");
  tw::State state;
  // The same install once more, through the player's own folder.
  state.settings.paths = {game.game_root()};
  auto e = engine_with(state);
  EXPECT_TRUE(e.watch_dirs().empty());  // nothing found before the first pass
  e.run_pass(1, false);
  EXPECT_EQ(e.watch_dirs(), (std::vector<std::filesystem::path>{
                                game.saved_variables(classic, "A").parent_path(),
                                game.saved_variables(retail, "A").parent_path(),
                                game.saved_variables(retail, "b").parent_path(),
                            }));
}

TEST_F(SyncerTest, StatusUploadsNewestTwentyWithStableTies) {
  tw::State state;
  for (int i = 0; i < 25; ++i) state.uploads[fmt::format("s{:02}", i)] = record(i);
  auto s = engine_with(state).status();
  ASSERT_EQ(s.uploads.size(), 20u);
  EXPECT_EQ(s.uploads.front().id, "s24");
  EXPECT_EQ(s.uploads.back().id, "s05");

  state.uploads.clear();
  for (int i = 0; i < 21; ++i) state.uploads[fmt::format("t{:02}", i)] = record(100);
  s = engine_with(state).status();
  ASSERT_EQ(s.uploads.size(), 20u);
  EXPECT_EQ(s.uploads.front().id, "t00");
  EXPECT_EQ(s.uploads.back().id, "t19");  // the highest id is the one dropped
}

TEST_F(SyncerTest, StatusRows) {
  const auto retail = game.make_install("_retail_");
  game.write_saved_variables(retail, "ACC1", "");
  game.write_saved_variables(retail, "acc2", "");
  game.make_install("_classic_");
  tw::State state;
  state.settings.staging = true;
  state.account = "player";
  tw::MarketCache m;
  m.path = "eu/realm.json";
  m.prices.key = "US-Other-Horde";  // a hand-edited file: the stored key counts
  m.prices.generated = 77;
  m.prices.rows = {{"1", 1, 1, 1, 0}, {"2", 1, 1, 1, 0}, {"3", 1, 1, 1, 0}};
  state.markets["EU-Realm-Horde"] = m;
  auto e = engine_with(state);

  // Signed out (no session anywhere): the cached prices still go into every
  // install that has the addon, which is new there.
  auto s = e.run_pass(1, false);
  EXPECT_FALSE(s.error) << *s.error;
  EXPECT_FALSE(s.staging);
  EXPECT_FALSE(s.dev_tools);
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(s.account, "player");
  ASSERT_EQ(s.installs.size(), 2u);
  EXPECT_EQ(s.installs[0].flavor, "_classic_");
  EXPECT_TRUE(s.installs[0].accounts.empty());
  EXPECT_EQ(s.installs[1].accounts, (std::vector<std::string>{"ACC1", "acc2"}));
  EXPECT_TRUE(s.installs[0].needs_restart);
  EXPECT_TRUE(s.installs[1].needs_restart);
  ASSERT_EQ(s.markets.size(), 1u);
  EXPECT_EQ(s.markets[0], (tw::MarketInfo{"EU-Realm-Horde", 77, 3}));
  EXPECT_FALSE(s.signing_in);
  // Written once, still shown: the restart is still to do.
  s = e.run_pass(2, false);
  EXPECT_TRUE(s.installs[0].needs_restart);

  // A session in the credential store is a signed-in player.
  store->entries[tw::secrets::user_name(game.data_dir())] = {"tok", "label"};
  EXPECT_TRUE(engine().status().signed_in);
}

TEST_F(SyncerTest, PruneRemovesRecordsThirtyDaysOld) {
  const int64_t now = 10'000'000;
  tw::State state;
  state.uploads["old"] = record(now - 2'592'000, UploadStatus::Uploaded);
  state.uploads["young"] = record(now - 2'591'999);
  state.uploads["future"] = record(INT64_MAX);
  state.uploads["ancient"] = record(INT64_MIN);
  auto e = engine_with(state);
  auto s = e.run_pass(now, false);
  std::vector<std::string> ids = ids_of(s.uploads);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"future", "young"}));
  const auto file = saved();
  EXPECT_EQ(file.uploads.size(), 2u);
  EXPECT_TRUE(file.uploads.contains("young"));
  EXPECT_TRUE(file.uploads.contains("future"));
}

TEST_F(SyncerTest, PassSavesStateAndReportsASaveFailure) {
  auto s = engine().run_pass(1, true);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(std::filesystem::exists(tw::state_path(game.data_dir())));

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
