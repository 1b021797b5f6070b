// Linux only: needs gnome-keyring on a private D-Bus session.
// The credential store when the keyring answers but has no default
// collection: nothing is stored there, and nothing waits for the prompt that
// making a collection would need.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "secrets/secrets.hpp"

namespace tallowmarch {
namespace {

TEST(SecretsNoCollectionTest, ReadsNothingAndFailsToStore) {
  const auto store = platform::system_credential_store();
  const std::filesystem::path dir = "/tmp/tallowmarch-nocollection";
  auto loaded = secrets::load_session(*store, dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::nullopt);
  auto stored = secrets::store_session(*store, dir, "token");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "the keyring has no default collection");
  auto erased = secrets::store_session(*store, dir, std::nullopt);
  EXPECT_TRUE(erased) << erased.error();
}

}  // namespace
}  // namespace tallowmarch
