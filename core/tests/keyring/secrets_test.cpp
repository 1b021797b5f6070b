// Linux only: needs gnome-keyring on a private D-Bus session.
// The credential store against a real gnome-keyring on a private bus.
#include "secrets/secrets.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "keyring.hpp"
#include "platform/credential_store.hpp"

namespace tallowmarch {
namespace {

using test::KeyringEnvironment;
using test::PrivateKeyring;

// A data folder name of its own per call; the folder need not exist.
std::filesystem::path fresh_data_dir(std::string_view suffix = "") {
  static std::atomic<int> counter{0};
  return std::filesystem::path("/tmp/tallowmarch-secrets-" + std::to_string(getpid()) + "-" +
                               std::to_string(counter++) + std::string(suffix));
}

std::vector<PrivateKeyring::Item> items_of(const std::filesystem::path& data_dir) {
  auto items = KeyringEnvironment::current()->items();
  EXPECT_TRUE(items) << items.error();
  std::vector<PrivateKeyring::Item> mine;
  if (!items) return mine;
  for (auto& item : *items) {
    if (item.attributes["username"] == secrets::user_name(data_dir)) mine.push_back(item);
  }
  return mine;
}

TEST(SecretsTest, StoresReplacesAndDeletesOneItemPerDataFolder) {
  const auto store = platform::system_credential_store();
  // A byte that is not UTF-8 becomes U+FFFD in the user name and the label.
  const auto dir = fresh_data_dir("-\xff");
  const std::string text = dir.parent_path().string() + "/" +
                           dir.filename().string().substr(0, dir.filename().string().size() - 1) +
                           "\xEF\xBF\xBD";
  ASSERT_EQ(secrets::user_name(dir), text);

  auto missing = secrets::load_session(*store, dir);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(secrets::store_session(*store, dir, "token-one"));
  auto loaded = secrets::load_session(*store, dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, "token-one");

  ASSERT_TRUE(secrets::store_session(*store, dir, "token-two"));
  EXPECT_EQ(secrets::load_session(*store, dir).value(), "token-two");
  auto items = items_of(dir);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, text + ".Tallowmarch");
  EXPECT_EQ(items[0].attributes["service"], "Tallowmarch");
  EXPECT_EQ(items[0].secret, "token-two");
  EXPECT_EQ(items[0].content_type, "text/plain");

  ASSERT_TRUE(secrets::store_session(*store, dir, std::nullopt));
  EXPECT_EQ(secrets::load_session(*store, dir).value(), std::nullopt);
  EXPECT_TRUE(items_of(dir).empty());
  // Deleting what is not there succeeds.
  auto again = secrets::store_session(*store, dir, std::nullopt);
  EXPECT_TRUE(again) << again.error();
}

TEST(SecretsTest, DataFoldersKeepTheirOwnTokens) {
  const auto store = platform::system_credential_store();
  const auto a = fresh_data_dir();
  const auto b = fresh_data_dir();
  // One folder is a leading part of the other's name: still two entries.
  const auto c = std::filesystem::path(a.string() + "-more");
  ASSERT_TRUE(secrets::store_session(*store, a, "for-a"));
  ASSERT_TRUE(secrets::store_session(*store, b, "for-b"));
  ASSERT_TRUE(secrets::store_session(*store, c, "for-c"));
  ASSERT_TRUE(secrets::store_session(*store, a, std::nullopt));
  EXPECT_EQ(secrets::load_session(*store, a).value(), std::nullopt);
  EXPECT_EQ(secrets::load_session(*store, b).value(), "for-b");
  EXPECT_EQ(secrets::load_session(*store, c).value(), "for-c");
}

}  // namespace
}  // namespace tallowmarch
