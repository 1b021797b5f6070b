// The credential store when nothing on the session bus provides the Secret
// Service.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "keyring.hpp"
#include "log/log.hpp"
#include "secrets/secrets.hpp"

namespace tallowmarch {
namespace {

using test::KeyringEnvironment;
using test::PrivateKeyring;

auto* const keyring_env =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment(PrivateKeyring::Mode::BusOnly));

// The first credential-store request of the process: the warning comes only
// then, so this test must run first in a process (gtest's declaration order).
TEST(SecretsNoStoreTest, WarnsOnceThenEveryRequestFails) {
  std::ostringstream captured;
  auto logger = log::get("tallowmarch_core::secrets");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%l %n: %v");
  logger->sinks().push_back(sink);

  const std::filesystem::path dir = "/tmp/tallowmarch-nostore";
  auto loaded = secrets::load_session(dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "no credential store");
  auto stored = secrets::store_session(dir, "token");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "no credential store");
  EXPECT_EQ(secrets::store_session(dir, std::nullopt).error(), "no credential store");
  secrets::init_store();
  logger->flush();
  logger->sinks().pop_back();

  const std::string log = captured.str();
  EXPECT_EQ(log.rfind("warning tallowmarch_core::secrets: no credential store: ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
  EXPECT_EQ(log.find("token"), std::string::npos);
}

TEST(SecretsNoStoreTest, StoreForTestingTakesEveryRequest) {
  test::MemoryStore store;
  const std::filesystem::path dir = "/tmp/tallowmarch-memory";
  {
    test::ScopedStore use(store);
    ASSERT_TRUE(secrets::store_session(dir, "token"));
    EXPECT_EQ(secrets::load_session(dir).value(), "token");
    EXPECT_EQ(store.entries.at(secrets::user_name(dir)).second, secrets::target_name(dir));
    store.write_error = "denied";
    EXPECT_EQ(secrets::store_session(dir, std::nullopt).error(), "denied");
    EXPECT_EQ(secrets::load_session(dir).value(), "token");
  }
  EXPECT_EQ(secrets::load_session(dir).error(), "no credential store");
}

}  // namespace
}  // namespace tallowmarch
