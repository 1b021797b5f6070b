// The engine record: reporting, settings commands and the status snapshot,
// set up through state.json and a game laid out on disk and observed through
// the Status and state.json, with no network.

#include <gtest/gtest.h>

#include <algorithm>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <fmt/format.h>

#include <tallowmarch/command.hpp>

#include "engine_fixtures.hpp"
#include "file_identity.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "secrets/secrets.hpp"
#include "sync/syncer.hpp"
#include "tempdir.hpp"
#include "unreadable.hpp"

namespace tw = tallowmarch;
using tw::UploadStatus;

namespace {

// Each test gets a fresh MemoryStore and GameFixture. Every engine a test makes shares this store,
// so a session placed in it is seen by engines made afterwards.
class SyncerTest : public ::testing::Test {
 protected:
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  tw::test::GameFixture game;

  // Records start with attempts 2 and at 5, so tests can check that those fields were left alone.
  static tw::UploadRecord record(int64_t time, UploadStatus status = UploadStatus::Pending) {
    return {"uuid", "EU-Realm-Horde", time, 1, status, 2, 5, std::nullopt};
  }

  // An engine that starts from `state` as its state.json.
  tw::Syncer engine_with(const tw::State& state) {
    // This must come before make_syncer: status() without any pass already reflects the file, as
    // StatusUploadsNewestTwentyWithStableTies relies on.
    tw::test::write_file(tw::state_path(game.data_dir()), tw::state::to_json(state));
    return tw::test::make_syncer(game, store);
  }
  tw::Syncer engine() { return tw::test::make_syncer(game, store); }

  // This reads state.json from disk, so only what the engine has actually written is seen.
  tw::State saved() const { return tw::test::saved_state(game.data_dir()); }
};

std::vector<std::string> ids_of(const std::vector<tw::UploadInfo>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

}  // namespace

// Notes 0 through 50 are added. Only 50 are kept, newest first, so note 0 is dropped and note 1 is
// last. A note never sets the error.
TEST_F(SyncerTest, ActivityKeepsTheFiftyNewestNewestFirst) {
  auto e = engine();
  for (int i = 0; i < 51; ++i) e.note(i, "note " + std::to_string(i));
  const auto s = e.status();
  ASSERT_EQ(s.activity.size(), 50u);
  EXPECT_EQ(s.activity.front(), (tw::ActivityEntry{"note 50", 50}));
  EXPECT_EQ(s.activity.back().text, "note 1");
  EXPECT_FALSE(s.error);
}

// Each warning replaces the shown error and is added to the activity. The pass clears the error
// but keeps both entries and adds none of its own here.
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

// Turning sharing off marks Pending records Skipped at once, without a pass, and leaves Uploaded
// ones alone. Turning it back on does not revive them, and their attempts and timestamps stay at 2
// and 5.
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

// The engine treats "/games/wow", "/games/wow/" and "/games//wow" as the same folder, so the two
// additions change nothing. "/games/WoW" is added, since case is kept. Removing "/games/wow" drops
// both hand-edited entries, and removing an absent path is a no-op.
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

// The game root in the settings finds the same two installs a second time, yet each SavedVariables
// folder appears once. They are sorted by path, which puts classic before retail and "A" before
// "b".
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

// With times 0 to 24, the newest twenty are s24 down to s05. When all times are equal, ties are
// broken by ascending id, so t00 to t19 are kept and t20 is dropped.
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

// Installs are listed by flavor, so _classic_ comes first. Accounts keep byte order, so "ACC1"
// comes before "acc2". The market row uses the map key, the generated time 77 and the count of 3
// rows from the cached table.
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
  // A hand-edited file: the stored key counts.
  m.prices = tw::PriceTable(tw::MarketPrices{
      "US-Other-Horde", 77, {{"1", 1, 1, 1, 0}, {"2", 1, 1, 1, 0}, {"3", 1, 1, 1, 0}}});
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

// The cutoff is 30 days, or 2,592,000 seconds. A record exactly that old is removed even though it
// was Uploaded, while one a second younger stays. A time at INT64_MAX is kept, and one at
// INT64_MIN is removed, so the age check must handle both extremes of int64_t.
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

// A regular file named "blocker" stands where a folder must be created, so saving fails. The error
// keeps its fixed prefix and also becomes the newest activity entry.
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

// One second of slack covers the clock crossing a second boundary between the two readings.
TEST(SyncClock, UnixNowIsWholeSecondsSinceTheEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = tw::sync::unix_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1);
}

#if !defined(_WIN32)  // an unreadable file, POSIX modes
// While state.json cannot be read, the engine runs on defaults, so sharing is off. The error stays
// on every pass but enters the activity only once, and file_identity shows the file untouched.
// After restore, the next pass loads the paths and the skipped record, clears the error and saves
// again.
TEST_F(SyncerTest, UnreadableStateIsNeverWrittenOverAndNothingIsShared) {
  tw::State state;
  state.settings.share = false;
  state.settings.paths = {game.root() / "added"};
  state.uploads["s"] = record(1, UploadStatus::Skipped);
  const auto path = tw::state_path(game.data_dir());
  std::filesystem::create_directories(game.data_dir());
  tw::test::UnreadableFile unreadable(path, tw::state::to_json(state));
  const auto before = tw::test::file_identity(path);
  const std::string held =
      "Couldn't read your settings (Permission denied): running on default settings, saving and "
      "sharing nothing until the file can be read or you change a setting";

  auto e = engine();
  auto s = e.run_pass(100, true);
  EXPECT_EQ(s.error, held);
  EXPECT_FALSE(s.share);  // the player's choice is not known
  s = e.run_pass(101, false);
  EXPECT_EQ(s.error, held);  // standing, and told once in the activity
  EXPECT_EQ(std::ranges::count(s.activity, held, &tw::ActivityEntry::text), 1);
  EXPECT_EQ(tw::test::file_identity(path), before);

  // Readable again: the engine takes it up and saves from then on.
  unreadable.restore();
  s = e.run_pass(102, false);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.share);
  EXPECT_EQ(s.paths, state.settings.paths);
  ASSERT_EQ(s.uploads.size(), 1u);
  EXPECT_EQ(s.activity.front().text, "Your settings could be read again");
  EXPECT_EQ(saved().uploads, state.uploads);
}

// Changing a setting resets the unreadable file: it is moved to state.json.bad-1 with the same
// identity, so it is moved rather than copied. A new file is then saved with auto_update off and
// sharing still off.
TEST_F(SyncerTest, ChangingASettingWhileStateIsUnreadableSetsTheFileAside) {
  const auto path = tw::state_path(game.data_dir());
  std::filesystem::create_directories(game.data_dir());
  tw::test::UnreadableFile unreadable(path, R"({"settings":{"share":true}})");
  const auto before = tw::test::file_identity(path);
  auto e = engine();
  e.run_pass(100, true);
  e.set_auto_update(false);
  const auto s = e.run_pass(101, false);
  const auto kept = game.data_dir() / "state.json.bad-1";
  EXPECT_EQ(s.error,
            "Your settings couldn't be read (Permission denied) and were reset; the old "
            "file is kept as " +
                kept.string());
  EXPECT_EQ(tw::test::file_identity(kept), before);
  // Sharing stays off: it was never chosen.
  EXPECT_FALSE(saved().settings.share);
  EXPECT_FALSE(saved().settings.auto_update);
}
#endif

// A value of the wrong type also resets the file. The reason between the parentheses is not fixed,
// so only the prefix and suffix are checked, and .bad-1 keeps the exact bytes.
TEST_F(SyncerTest, ABadStateFileIsReportedAsAResetInTheFirstStatus) {
  tw::test::write_file(tw::state_path(game.data_dir()), R"({"settings":{"share":"no"}})");
  auto s = engine().run_pass(100, true);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("Your settings couldn't be read (")) << *s.error;
  EXPECT_TRUE(s.error->ends_with(") and were reset; the old file is kept as " +
                                 (game.data_dir() / "state.json.bad-1").string()))
      << *s.error;
  EXPECT_EQ(tw::test::read_file(game.data_dir() / "state.json.bad-1"),
            R"({"settings":{"share":"no"}})");
}

// A path one character over kMaxPathLength is refused with an error. Adding kMaxAddedPaths + 1
// folders keeps only the limit. In the hand-edited file the too-long path is dropped first and
// then the first of the rest are kept, starting with "/games/0", while the message counts all 71
// entries.
TEST_F(SyncerTest, AddedFoldersHaveBounds) {
  auto e = engine();
  const std::string too_long(tw::kMaxPathLength + 1, 'x');
  e.add_path("/" + too_long);
  auto s = e.run_pass(1, false);
  EXPECT_EQ(s.error,
            fmt::format("That folder's path is longer than {} characters; it was not added",
                        tw::kMaxPathLength));
  EXPECT_TRUE(s.paths.empty());
  for (size_t i = 0; i <= tw::kMaxAddedPaths; ++i) e.add_path(fmt::format("/games/{}", i));
  s = e.run_pass(2, false);
  EXPECT_EQ(s.paths.size(), tw::kMaxAddedPaths);
  EXPECT_EQ(s.error,
            fmt::format("Tallowmarch keeps at most {} added folders; remove one to add another",
                        tw::kMaxAddedPaths));

  // A hand-edited file with more: the first ones are kept.
  tw::State state;
  state.settings.paths.push_back("/" + too_long);
  for (int i = 0; i < 70; ++i) state.settings.paths.push_back(fmt::format("/games/{}", i));
  s = engine_with(state).run_pass(3, false);
  ASSERT_EQ(s.paths.size(), tw::kMaxAddedPaths);
  EXPECT_EQ(s.paths.front(), "/games/0");
  EXPECT_EQ(s.error, fmt::format("Kept {} of the 71 added folders in your settings (1 with a path "
                                 "longer than {} characters, at most {} in all)",
                                 tw::kMaxAddedPaths, tw::kMaxPathLength, tw::kMaxAddedPaths));
}

#if !defined(_WIN32)  // POSIX modes
// With umask 0, the 0700 mode on both the new parent and the data folder can only come from the
// engine. An existing data folder with mode 0777 loses group and other write access, ending at
// 0755, as soon as an engine is constructed, with no pass needed.
TEST_F(SyncerTest, DataFolderIsTheOwnersAlone) {
  // Made under a umask that takes nothing away...
  const mode_t umask_before = ::umask(0);
  auto e = tw::test::make_syncer(game, store, game.root() / "new" / "data");
  e.run_pass(1, false);
  ::umask(umask_before);
  struct stat st;
  ASSERT_EQ(::stat((game.root() / "new" / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((game.root() / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // ...and one that others could write to loses that at the next start.
  std::filesystem::create_directories(game.data_dir());
  ASSERT_EQ(::chmod(game.data_dir().c_str(), 0777), 0);
  engine();
  ASSERT_EQ(::stat(game.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}
#endif
