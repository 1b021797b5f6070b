// Linux only: needs a private D-Bus session bus without a Secret Service.
// The credential store when nothing on the session bus provides the Secret
// Service.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "log/log.hpp"
#include "memory_store.hpp"
#include "platform/credential_store.hpp"
#include "secrets/secrets.hpp"

namespace tallowmarch {
namespace {

// The first credential-store request of the process: the warning comes only
// then, so this test must run first in a process (gtest's declaration order).
TEST(SecretsNoStoreTest, WarnsOnceThenEveryRequestFails) {
  std::ostringstream captured;
  auto logger = log::get("tallowmarch_core::secrets");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%l %n: %v");
  logger->sinks().push_back(sink);

  const std::filesystem::path dir = "/tmp/tallowmarch-nostore";
  const auto store = platform::system_credential_store();
  auto loaded = secrets::load_session(*store, dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "no credential store");
  auto stored = secrets::store_session(*store, dir, "token");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "no credential store");
  EXPECT_EQ(secrets::store_session(*store, dir, std::nullopt).error(), "no credential store");
  // Another store of the system shares the failed set-up: no second warning.
  EXPECT_EQ(platform::system_credential_store()->read("other").error(), "no credential store");
  logger->flush();
  logger->sinks().pop_back();

  const std::string log = captured.str();
  EXPECT_EQ(log.rfind("warning tallowmarch_core::secrets: no credential store: ", 0), 0u) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
  EXPECT_EQ(log.find("token"), std::string::npos);
}

TEST(SecretsNoStoreTest, GivenStoreTakesEveryRequest) {
  test::MemoryStore store;
  const std::filesystem::path dir = "/tmp/tallowmarch-memory";
  ASSERT_TRUE(secrets::store_session(store, dir, "token"));
  EXPECT_EQ(secrets::load_session(store, dir).value(), "token");
  EXPECT_EQ(store.entries.at(secrets::user_name(dir)).second, secrets::target_name(dir));
  store.write_error = "denied";
  EXPECT_EQ(secrets::store_session(store, dir, std::nullopt).error(), "denied");
  EXPECT_EQ(secrets::load_session(store, dir).value(), "token");
}

}  // namespace
}  // namespace tallowmarch
