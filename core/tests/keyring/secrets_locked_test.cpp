// Linux only: needs gnome-keyring on a private D-Bus session.
// The credential store when the keyring is locked: every request fails at
// once instead of waiting on a password prompt.
#include <gtest/gtest.h>

#include "keyring.hpp"
#include "platform/credential_store.hpp"
#include "secrets/secrets.hpp"

namespace tallowmarch {
namespace {

using test::KeyringEnvironment;

TEST(SecretsLockedTest, LockedKeyringFailsWithoutPrompting) {
  const auto store = platform::system_credential_store();
  const std::filesystem::path dir = "/tmp/tallowmarch-locked";
  ASSERT_TRUE(secrets::store_session(*store, dir, "before"));
  auto locked = KeyringEnvironment::current()->lock_default_collection();
  ASSERT_TRUE(locked) << locked.error();

  auto stored = secrets::store_session(*store, dir, "after");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "the keyring is locked");
  auto loaded = secrets::load_session(*store, dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "the keyring is locked");
  auto erased = secrets::store_session(*store, dir, std::nullopt);
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error(), "the keyring is locked");
}

}  // namespace
}  // namespace tallowmarch
