// Linux only: needs gnome-keyring on a private D-Bus session bus.
// The credential store when the keyring answered once and then hangs: a
// request gives up within its bound, and the store is taken as gone.
#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixtures.hpp"
#include "keyring.hpp"
#include "platform/credential_store.hpp"

namespace tallowmarch {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using test::KeyringEnvironment;

// Needs the first requests of its process (gtest's declaration order): the
// store must be set up against the keyring while it still answers.
TEST(SecretsHungTest, RequestAfterTheKeyringHangsGivesUpOnce) {
  test::LogCapture log{{"tallowmarch_core::secrets"}};
  const auto store = platform::system_credential_store();
  ASSERT_TRUE(store->write("someone", "label", "token"));
  ASSERT_EQ(store->read("someone").value(), "token");
  ASSERT_TRUE(KeyringEnvironment::current()->freeze());

  const auto start = steady_clock::now();
  auto read = store->read("someone");
  // Far above the bound, far below D-Bus's own 25 s per call.
  EXPECT_LT(steady_clock::now() - start, seconds(15));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the credential store did not answer within 5 s");

  const auto again = steady_clock::now();
  EXPECT_EQ(store->erase("someone").error(), "no credential store");
  EXPECT_LT(steady_clock::now() - again, seconds(2));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "warning tallowmarch_core::secrets: no credential store: the credential store did not "
            "answer within 5 s");
}

}  // namespace
}  // namespace tallowmarch
