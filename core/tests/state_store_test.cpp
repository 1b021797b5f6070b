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

#include "engine_fixtures.hpp"
#include "file_identity.hpp"
#include "memory_store.hpp"
#include "secrets/secrets.hpp"
#include "secrets/session_keeper.hpp"
#include "state/state.hpp"
#include "tempdir.hpp"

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

TEST_F(StateStore, UnreadableFileGivesDefaultsQuietly) {
  // A folder where the file should be cannot be read as one.
  std::filesystem::create_directory(tw::state_path(dir.path()));
  State s = load();
  EXPECT_EQ(tw::state::to_json(s), tw::state::to_json(State{}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.bad"));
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

TEST_F(StateStore, UnreadableFileIsKeptAsBadAndStartsFresh) {
  const std::string broken = R"({"settings":{"share":false},"uploads":{"x":{"status":"failed"}}})";
  write_file(tw::state_path(dir.path()), broken);
  write_file(dir / "state.json.bad", "older");
  State s = State::load(dir.path());
  EXPECT_TRUE(s.settings.share);  // defaults
  const auto bad = dir / "state.json.bad";
  EXPECT_EQ(read_file(bad), broken);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "warning tallowmarch_core::state: " + tw::state_path(dir.path()).string() + ": "));
  EXPECT_NE(lines[0].find("; starting fresh"), std::string::npos);
  EXPECT_NE(lines[0].find(bad.string()), std::string::npos) << lines[0];
  // The first save replaces state.json; the copy stays.
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(read_file(bad), broken);
}

// A save writes state.json only when its bytes would change: not at the
// first save after a load of an unchanged file, not at an idle save, but
// whenever the state changed, the file is not in the form the engine writes,
// or the file was changed or removed behind the engine's back.
TEST_F(StateStore, SavesWriteOnlyWhenTheFileWouldChange) {
  const auto path = tw::state_path(dir.path());
  State original;
  original.account = "me";
  original.markets["EU-A-Horde"].path = "eu/a.json";
  original.markets["EU-A-Horde"].prices.rows = {{"1", 2, 3, 4, -0.0}, {"5", 6, 7, 8, 0.25}};
  write_file(path, tw::state::to_json(original));
  ASSERT_TRUE(tw::test::age_file(path));
  const auto first = tw::test::file_identity(path);
  ASSERT_TRUE(first);

  State s = load();
  ASSERT_TRUE(save(s));
  EXPECT_EQ(tw::test::file_identity(path), first) << "first save after the load";
  ASSERT_TRUE(save(s));
  EXPECT_EQ(tw::test::file_identity(path), first) << "idle save";

  s.markets["EU-A-Horde"].prices.rows[0].sold_per_day = 0.0;  // -0.0 == 0.0, yet it shows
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
