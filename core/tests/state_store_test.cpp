// Reading and writing state.json, and where the site session is kept: the
// credential store, and state.json only while the store fails. Runs against
// an in-memory store that can fail.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <fstream>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>
#include <random>

#include "engine_fixtures.hpp"
#include "file_identity.hpp"
#include "memory_store.hpp"
#include "secrets/secrets.hpp"
#include "secrets/session_keeper.hpp"
#include "state/state.hpp"
#include "state/state_read.hpp"
#include "tempdir.hpp"
#include "unreadable.hpp"

namespace tw = tallowmarch;
using tw::State;
using tw::test::LogCapture;
using tw::test::MemoryStore;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_file;

namespace {

constexpr std::string_view kUnavailable =
    "credential store unavailable (store write failed); keeping the site session in state.json";

class StateStore : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  tw::secrets::SessionKeeper keeper{store};
  TempDir dir;
  LogCapture log{{"tallowmarch_core::state"}};
  std::string user() const { return tw::secrets::user_name(dir.path()); }
  std::string file() const { return read_file(tw::state_path(dir.path())); }

  // As the engine starts and saves.
  State load() {
    State s = State::load(dir.path());
    keeper.load(s, dir.path());
    return s;
  }
  tw::Result<void> save(State& s) { return keeper.save(s, dir.path()); }
};

}  // namespace

TEST_F(StateStore, NoFileGivesDefaultsQuietly) {
  State s = load();
  EXPECT_EQ(tw::state::to_json(s), tw::state::to_json(State{}));
  EXPECT_FALSE(s.session);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(tw::state_path(dir.path())));
  // The store was read: it is known to hold nothing, so nothing is deleted.
  ASSERT_TRUE(save(s));
  EXPECT_EQ(store->writes, 0);
}

TEST_F(StateStore, StateAloneKeepsTheSessionOfTheFileAsItIs) {
  write_file(tw::state_path(dir.path()), R"({"session":"file-token"})");
  State s = State::load(dir.path());
  EXPECT_EQ(s.file_session, "file-token");
  EXPECT_FALSE(s.session);
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_NE(file().find("\"session\": \"file-token\""), std::string::npos);
}

TEST_F(StateStore, SessionInTheFileMovesIntoTheStore) {
  store->entries[user()] = {"old-token", "label"};
  write_file(tw::state_path(dir.path()), R"({"session":"file-token","account":"me"})");
  State s = load();
  EXPECT_EQ(s.session, "file-token");
  EXPECT_EQ(store->entries[user()].first, "file-token");
  EXPECT_EQ(file().find("session"), std::string::npos);
  EXPECT_NE(file().find("\"account\": \"me\""), std::string::npos);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StateStore, StoreIsWrittenOnlyWhenTheSessionChanges) {
  store->entries[user()] = {"token", "label"};
  State s = load();
  EXPECT_EQ(s.session, "token");
  ASSERT_TRUE(save(s));
  ASSERT_TRUE(save(s));
  EXPECT_EQ(store->writes, 0);

  s.session.reset();  // sign-out
  ASSERT_TRUE(save(s));
  EXPECT_EQ(store->writes, 1);
  EXPECT_FALSE(store->entries.contains(user()));
  ASSERT_TRUE(save(s));
  EXPECT_EQ(store->writes, 1);
}

TEST_F(StateStore, StoreFailingAtLoadKeepsTheSessionInTheFile) {
  store->read_error = "store read failed";
  write_file(tw::state_path(dir.path()), R"({"session":"file-token"})");
  State s = load();
  EXPECT_EQ(s.session, "file-token");
  EXPECT_TRUE(keeper.session_in_file());
  EXPECT_TRUE(log.contains(
      "warning tallowmarch_core::state: credential store unavailable (store read failed); "
      "keeping the site session in state.json"));
  ASSERT_TRUE(save(s));
  ASSERT_TRUE(save(s));
  EXPECT_NE(file().find("\"session\": \"file-token\""), std::string::npos);
  EXPECT_EQ(store->writes, 0);
}

TEST_F(StateStore, StoreThatCanBeReadButNotWritten) {
  store->write_error = "store write failed";
  write_file(tw::state_path(dir.path()), R"({"session":"file-token"})");
  State s = load();
  EXPECT_TRUE(keeper.session_in_file());
  EXPECT_TRUE(log.contains(kUnavailable));
  EXPECT_FALSE(log.contains("couldn't move the site session out of state.json"));
  EXPECT_NE(file().find("\"session\": \"file-token\""), std::string::npos);
}

TEST_F(StateStore, StoreFailingLaterMovesTheSessionIntoTheFile) {
  State s = load();
  s.session = "new";
  store->write_error = "store write failed";
  ASSERT_TRUE(save(s));
  EXPECT_TRUE(keeper.session_in_file());
  EXPECT_NE(file().find("\"session\": \"new\""), std::string::npos);
  store->write_error.reset();
  ASSERT_TRUE(save(s));  // no going back within the process
  EXPECT_EQ(store->writes, 1);
}

TEST_F(StateStore, FailedMoveIsReportedAndRetried) {
  write_file(tw::state_path(dir.path()), R"({"session":"file-token"})");
  // The store is written, the file is not.
#if defined(_WIN32)
  // Another program holds the file open, so Windows refuses to replace it.
  auto holder = std::make_optional<std::ifstream>(tw::state_path(dir.path()));
  State s = load();
  holder.reset();
  const bool refused = true;
#else
  // The data folder is read-only.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  State s = load();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  const bool refused = ::geteuid() != 0;  // root writes anyway
#endif
  if (refused) {
    EXPECT_TRUE(log.contains("couldn't move the site session out of state.json: "));
    EXPECT_NE(file().find("session"), std::string::npos);
  }
  EXPECT_EQ(store->entries[user()].first, "file-token");
  ASSERT_TRUE(save(s));
  EXPECT_EQ(file().find("session"), std::string::npos);
}

TEST_F(StateStore, BadFilesAreMovedAsideUnderNamesOfTheirOwnTheOldestDropped) {
  const auto path = tw::state_path(dir.path());
  write_file(dir / "state.json.bad", "an earlier copy");
  const int runs = tw::state::kKeptBadFiles + 2;
  for (int i = 1; i <= runs; ++i) {
    const std::string broken =
        R"({"settings":{"share":false},"uploads":{"x":{"status":"failed"}}} )" + std::to_string(i);
    write_file(path, broken);
    const auto before = tw::test::file_identity(path);
    LogCapture local{{"tallowmarch_core::state"}};
    tw::StateLoadReport report;
    State s = State::load(dir.path(), report);
    EXPECT_TRUE(s.settings.share);  // defaults
    const auto kept = dir / ("state.json.bad-" + std::to_string(i));
    ASSERT_EQ(report.kept_as, kept);
    EXPECT_FALSE(report.held);
    ASSERT_TRUE(report.problem);
    // Renamed, not copied: the same file under its new name.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(tw::test::file_identity(kept), before);
    EXPECT_EQ(read_file(kept), broken);
    const auto lines = local.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning tallowmarch_core::state: " + path.string() + ": " +
                            *report.problem + "; starting fresh (the file is kept as " +
                            kept.string() + ")");
  }
  for (int i = 1; i <= runs; ++i) {
    EXPECT_EQ(std::filesystem::exists(dir / ("state.json.bad-" + std::to_string(i))),
              i > runs - tw::state::kKeptBadFiles)
        << i;
  }
  EXPECT_EQ(read_file(dir / "state.json.bad"), "an earlier copy");
}

// Past the largest number the counter does not wrap, and the file just moved
// aside is kept under the name the warning gives.
TEST_F(StateStore, BadFileAtTheCountersLimitIsKept) {
  const std::string last = "state.json.bad-18446744073709551615";
  for (const auto* name : {"state.json.bad-1", "state.json.bad-2", "state.json.bad-3",
                           "state.json.bad-4", last.c_str()}) {
    write_file(dir / name, name);
  }
  write_file(tw::state_path(dir.path()), "not json");
  tw::StateLoadReport report;
  State::load(dir.path(), report);
  ASSERT_TRUE(report.kept_as);
  EXPECT_EQ(report.kept_as, dir / "state.json.bad-5");
  EXPECT_EQ(read_file(*report.kept_as), "not json");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.bad-0"));
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.bad-1"));  // the oldest of the others
  EXPECT_EQ(read_file(dir / last), last);
}

#if !defined(_WIN32)  // POSIX file kinds and modes
TEST_F(StateStore, WhatIsNoStateFileIsMovedAsideUnread) {
  const auto path = tw::state_path(dir.path());
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string problem;
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, "not a regular file"},
      {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "not a regular file"},
      // Sparse: no disk space, and not a byte of it read.
      {"a file over the bound",
       [&] {
         write_file(path, "{}");
         std::filesystem::resize_file(path, tw::state::kMaxFileBytes + 1);
       },
       "larger than 1 GiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    tw::StateLoadReport report;
    State s = State::load(dir.path(), report);
    EXPECT_EQ(report.problem, c.problem);
    EXPECT_EQ(report.kept_as, dir / ("state.json.bad-" + std::to_string(++n)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
}

TEST_F(StateStore, FileThatCannotBeReadIsHeldInPlace) {
  const auto path = tw::state_path(dir.path());
  tw::test::UnreadableFile unreadable(path, R"({"settings":{"share":false}})");
  const auto before = tw::test::file_identity(path);
  tw::StateLoadReport report;
  State::load(dir.path(), report);
  EXPECT_TRUE(report.held);
  EXPECT_EQ(report.problem, "Permission denied");
  EXPECT_FALSE(report.kept_as);
  EXPECT_TRUE(log.contains(path.string() +
                           ": Permission denied; running on defaults without saving until it can "
                           "be read"));
  EXPECT_EQ(tw::test::file_identity(path), before);
}

TEST_F(StateStore, BadFileThatCannotBeMovedAsideIsHeldInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in read-only folders";
  const auto path = tw::state_path(dir.path());
  tw::StateLoadReport report;
  write_file(path, "not json");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  State::load(dir.path(), report);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_TRUE(report.held);
  EXPECT_FALSE(report.kept_as);
  EXPECT_EQ(read_file(path), "not json");
  EXPECT_TRUE(
      log.contains("; starting fresh, but nothing is saved over it (couldn't move it "
                   "aside: Permission denied)"));
}
#endif

// A save writes state.json only when its bytes would change: not at the
// first save after a load of an unchanged file, not at an idle save, but
// whenever the state changed, the file is not in the form the engine writes,
// or the file was changed or removed behind the engine's back.
TEST_F(StateStore, SavesWriteOnlyWhenTheFileWouldChange) {
  const auto path = tw::state_path(dir.path());
  State original;
  original.account = "me";
  original.markets["EU-A-Horde"].path = "eu/a.json";
  original.markets["EU-A-Horde"].prices =
      tw::PriceTable(tw::MarketPrices{"", 0, {{"1", 2, 3, 4, -0.0}, {"5", 6, 7, 8, 0.25}}});
  write_file(path, tw::state::to_json(original));
  ASSERT_TRUE(tw::test::age_file(path));
  const auto first = tw::test::file_identity(path);
  ASSERT_TRUE(first);

  State s = load();
  ASSERT_TRUE(save(s));
  EXPECT_EQ(tw::test::file_identity(path), first) << "first save after the load";
  ASSERT_TRUE(save(s));
  EXPECT_EQ(tw::test::file_identity(path), first) << "idle save";

  tw::MarketPrices positive = *s.markets["EU-A-Horde"].prices;
  positive.rows[0].sold_per_day = 0.0;  // -0.0 == 0.0, yet it shows
  s.markets["EU-A-Horde"].prices = tw::PriceTable(std::move(positive));
  ASSERT_TRUE(save(s));
  EXPECT_EQ(file(), tw::state::to_json(s));
  ASSERT_TRUE(tw::test::age_file(path));
  const auto changed = tw::test::file_identity(path);
  ASSERT_TRUE(save(s));
  EXPECT_EQ(tw::test::file_identity(path), changed) << "idle save after a write";

  struct Case {
    const char* what;
    std::string file;  // state.json behind the engine's back; empty: removed
  } const cases[] = {
      {"replaced by other bytes", R"({"account":"someone else"})"},
      {"the same state in another layout", tw::state::to_json(s) + "\n"},
      {"removed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file.empty()) {
      std::filesystem::remove(path);
    } else {
      write_file(path, c.file);
    }
    ASSERT_TRUE(save(s));
    EXPECT_EQ(file(), tw::state::to_json(s));
  }

  // A file in another layout is written in the engine's at the first save
  // after its load, though the state read from it is unchanged.
  write_file(path, R"({"account":"me","unknown":1})");
  tw::secrets::SessionKeeper fresh{store};
  State again = State::load(dir.path());
  fresh.load(again, dir.path());
  ASSERT_TRUE(fresh.save(again, dir.path()));
  EXPECT_EQ(file(), tw::state::to_json(again));
}

// The idle save decides by the state's summary what the plain way decides
// by making the file form and comparing it with what the file holds: over
// random changes, a save writes exactly when the file form changed, except
// that a price table made anew with the rows it replaces may be written again.
TEST_F(StateStore, SaveDecisionMatchesComparingTheFileForm) {
  const auto path = tw::state_path(dir.path());
  State s = load();
  ASSERT_TRUE(save(s));
  std::mt19937 random(33);
  const auto table = [&](int rows) {
    tw::MarketPrices p{"EU-A-Horde", 1, {}};
    for (int i = 0; i < rows; ++i) p.rows.push_back({std::to_string(i), 1u + i % 3, 2, 3, -0.0});
    return tw::PriceTable(std::move(p));
  };
  const std::vector<std::string> keys = {"EU-A-Horde", "EU-B-Horde", "US-C-Alliance"};
  for (int step = 0; step < 200; ++step) {
    const std::string& key = keys[random() % keys.size()];
    bool may_rewrite_same = false;
    switch (random() % 9) {
      case 0:
        s.settings.share = random() % 2 == 0;
        break;
      case 1:
        s.account = random() % 2 ? std::optional<std::string>("me") : std::nullopt;
        break;
      case 2:
        s.uploads[std::to_string(random() % 4)].note = std::to_string(random() % 2);
        break;
      case 3:  // a download: its rows may be the ones already there
        s.markets[key].prices = table(static_cast<int>(random() % 4));
        may_rewrite_same = true;
        break;
      case 4:  // the same rows in a table made anew
        if (auto m = s.markets.find(key); m != s.markets.end()) {
          m->second.prices = tw::PriceTable(tw::MarketPrices(*m->second.prices));
          may_rewrite_same = true;
        }
        break;
      case 5:  // a copy of the table itself
        if (auto m = s.markets.find(key); m != s.markets.end()) {
          const tw::PriceTable copy = m->second.prices;
          m->second.prices = copy;
        }
        break;
      case 6:
        s.markets.erase(key);
        break;
      case 7:
        s.markets[key].etag = std::to_string(random() % 2);
        break;
      default:
        s.last_download = static_cast<int64_t>(random() % 2);
        break;
    }
    SCOPED_TRACE(step);
    const bool form_changed = file() != tw::state::to_json(s);
    const auto before = tw::test::file_identity(path);
    ASSERT_TRUE(save(s));
    const bool wrote = tw::test::file_identity(path) != before;
    if (form_changed || !may_rewrite_same) {
      EXPECT_EQ(wrote, form_changed);
    }
    ASSERT_EQ(file(), tw::state::to_json(s));
  }
}

// Another program's file of the same size is no copy of the engine's though
// it keeps the time of the engine's (`touch -r`, `cp -p`) or was written in
// the same tick of the clock: the next save writes the engine's bytes.
TEST_F(StateStore, SavesSeeAForeignFileThatMatchesTheTimeAndSize) {
  const auto path = tw::state_path(dir.path());
  State s = load();
  // Settled: known by its stamp since long enough.
  auto settle = [&] {
    ASSERT_TRUE(save(s));
    ASSERT_TRUE(tw::test::age_file(path));
    ASSERT_TRUE(save(s));
  };
  struct Case {
    const char* what;
    bool settled;  // the engine's file was known by its stamp first
    bool keep_time;
    bool in_place;  // the same inode
  } const cases[] = {
      {"rewritten in place, its time set back", true, true, true},
      {"replaced, its time set back", true, true, false},
      {"rewritten in place right after the engine's write", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.account = s.account == "aaaa" ? "bbbb" : "aaaa";
    if (c.settled) {
      settle();
    } else {
      ASSERT_TRUE(save(s));
    }
    const std::string ours = file();
    std::string foreign = ours;
    foreign[foreign.find(*s.account)] = 'x';
    const auto before = tw::test::file_identity(path);
    ASSERT_TRUE(before);
    if (c.in_place) {
      write_file(path, foreign);
    } else {
      write_file(dir / "other", foreign);
      std::filesystem::rename(dir / "other", path);
    }
    if (c.keep_time) {
      ASSERT_TRUE(tw::test::set_write_time(path, before->modified));
    }
    ASSERT_EQ(file(), foreign);
    ASSERT_TRUE(save(s));
    EXPECT_EQ(file(), ours);
  }
}

TEST_F(StateStore, EmptyOrNullFileStartsFreshWithAWarning) {
  for (std::string_view bytes : {std::string_view(""), std::string_view("null")}) {
    LogCapture local{{"tallowmarch_core::state"}};
    write_file(tw::state_path(dir.path()), bytes);
    State s = State::load(dir.path());
    EXPECT_EQ(tw::state::to_json(s), tw::state::to_json(State{}));
    EXPECT_TRUE(local.contains("; starting fresh"));
  }
}

#if !defined(_WIN32)  // checks the POSIX modes of state.json
TEST_F(StateStore, StateFileIsPrivateToTheOwner) {
  State s = State::load(dir.path() / "new" / "folder");
  ASSERT_TRUE(s.save(dir.path() / "new" / "folder"));
  struct stat st;
  ASSERT_EQ(::stat(tw::state_path(dir.path() / "new" / "folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Kept so on later saves, even if someone widened it.
  ::chmod(tw::state_path(dir.path() / "new" / "folder").c_str(), 0644);
  ASSERT_TRUE(s.save(dir.path() / "new" / "folder"));
  ASSERT_EQ(::stat(tw::state_path(dir.path() / "new" / "folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif
