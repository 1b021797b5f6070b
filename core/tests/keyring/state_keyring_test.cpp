// Linux only: needs gnome-keyring on a private D-Bus session.
// The site session kept in a real Secret Service (gnome-keyring on a private
// session bus).

#include <gtest/gtest.h>

#include "keyring.hpp"
#include "platform/credential_store.hpp"
#include "secrets/session_keeper.hpp"
#include "state/state.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;
using tw::State;
using tw::test::KeyringEnvironment;
using tw::test::PrivateKeyring;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_file;

namespace {

// As the engine starts: state.json, then the session.
State load(tw::secrets::SessionKeeper& keeper, const std::filesystem::path& dir) {
  State s = State::load(dir);
  keeper.load(s, dir);
  return s;
}

std::vector<PrivateKeyring::Item> items_for(const std::filesystem::path& dir) {
  auto all = KeyringEnvironment::current()->items();
  EXPECT_TRUE(all) << all.error();
  std::vector<PrivateKeyring::Item> out;
  for (auto& item : all.value_or(std::vector<PrivateKeyring::Item>{})) {
    if (item.attributes["username"] == dir.string()) out.push_back(item);
  }
  return out;
}

}  // namespace

TEST(StateKeyring, SessionMovesFromTheFileIntoTheKeyringAndSignOutDeletesIt) {
  TempDir dir;
  write_file(tw::state_path(dir.path()), R"({"session":"s3cret","account":"me"})");
  tw::secrets::SessionKeeper keeper(tw::platform::system_credential_store());
  State s = load(keeper, dir.path());
  EXPECT_EQ(s.session, "s3cret");
  EXPECT_FALSE(keeper.session_in_file());
  EXPECT_EQ(read_file(tw::state_path(dir.path())).find("s3cret"), std::string::npos);

  auto items = items_for(dir.path());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "s3cret");
  EXPECT_EQ(items[0].attributes["service"], "Tallowmarch");
  EXPECT_EQ(items[0].label, dir.path().string() + ".Tallowmarch");

  // A later start reads it back from the keyring.
  tw::secrets::SessionKeeper later(tw::platform::system_credential_store());
  State again = load(later, dir.path());
  EXPECT_EQ(again.session, "s3cret");

  again.session.reset();
  ASSERT_TRUE(later.save(again, dir.path()));
  EXPECT_TRUE(items_for(dir.path()).empty());
  tw::secrets::SessionKeeper last(tw::platform::system_credential_store());
  EXPECT_FALSE(load(last, dir.path()).session);
}

TEST(StateKeyring, SignOutWhileTheKeyringIsLockedHoldsAcrossRestarts) {
  TempDir dir;
  {
    tw::secrets::SessionKeeper keeper(tw::platform::system_credential_store());
    State s = load(keeper, dir.path());
    s.session = "old-session";
    ASSERT_TRUE(keeper.save(s, dir.path()));
    ASSERT_EQ(items_for(dir.path()).size(), 1u);

    // Signed out while the keyring cannot delete it.
    auto locked = KeyringEnvironment::current()->lock_default_collection();
    ASSERT_TRUE(locked) << locked.error();
    s.session.reset();
    ASSERT_TRUE(keeper.save(s, dir.path()));
    EXPECT_EQ(read_file(tw::state_path(dir.path())).find("old-session"), std::string::npos);
  }
  auto unlocked = KeyringEnvironment::current()->unlock_default_collection();
  ASSERT_TRUE(unlocked) << unlocked.error();
  ASSERT_EQ(items_for(dir.path()).size(), 1u);  // still there

  // The next start, the keyring back: the old session is not taken up, and
  // its first save deletes it.
  tw::secrets::SessionKeeper restarted(tw::platform::system_credential_store());
  State s = load(restarted, dir.path());
  EXPECT_FALSE(s.session);
  ASSERT_TRUE(restarted.save(s, dir.path()));
  EXPECT_TRUE(items_for(dir.path()).empty());
  EXPECT_FALSE(s.revoked_session);
  EXPECT_EQ(read_file(tw::state_path(dir.path())).find("revoked_session"), std::string::npos);

  // A sign-in then is kept as usual.
  s.session = "new-session";
  ASSERT_TRUE(restarted.save(s, dir.path()));
  tw::secrets::SessionKeeper again(tw::platform::system_credential_store());
  EXPECT_EQ(load(again, dir.path()).session, "new-session");
}

// A start that finds the keyring locked never knows what it holds; a sign-out
// there still holds once it opens, without a token in state.json.
TEST(StateKeyring, SignOutWhileTheKeyringWasLockedAtStartHoldsAcrossRestarts) {
  TempDir dir;
  {
    tw::secrets::SessionKeeper keeper(tw::platform::system_credential_store());
    State s = load(keeper, dir.path());
    s.session = "session-a";
    ASSERT_TRUE(keeper.save(s, dir.path()));
  }
  auto locked = KeyringEnvironment::current()->lock_default_collection();
  ASSERT_TRUE(locked) << locked.error();
  {
    tw::secrets::SessionKeeper keeper(tw::platform::system_credential_store());
    State s = load(keeper, dir.path());
    ASSERT_TRUE(keeper.session_in_file());
    s.session = "session-b";  // signed in again, then out
    ASSERT_TRUE(keeper.save(s, dir.path()));
    s.session.reset();
    ASSERT_TRUE(keeper.save(s, dir.path()));
    const std::string file = read_file(tw::state_path(dir.path()));
    EXPECT_EQ(file.find("session-"), std::string::npos) << file;
    EXPECT_NE(file.find("\"revoked_session\""), std::string::npos) << file;
  }
  auto unlocked = KeyringEnvironment::current()->unlock_default_collection();
  ASSERT_TRUE(unlocked) << unlocked.error();

  tw::secrets::SessionKeeper restarted(tw::platform::system_credential_store());
  State s = load(restarted, dir.path());
  EXPECT_FALSE(s.session);
  ASSERT_TRUE(restarted.save(s, dir.path()));
  EXPECT_TRUE(items_for(dir.path()).empty());
  EXPECT_EQ(read_file(tw::state_path(dir.path())).find("revoked_session"), std::string::npos);

  // Signed in again, the session is kept as usual.
  s.session = "session-c";
  ASSERT_TRUE(restarted.save(s, dir.path()));
  tw::secrets::SessionKeeper again(tw::platform::system_credential_store());
  EXPECT_EQ(load(again, dir.path()).session, "session-c");
}
