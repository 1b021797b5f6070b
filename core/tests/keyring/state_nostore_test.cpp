// Linux only: needs a private D-Bus session bus without a Secret Service.
// The site session when no Secret Service answers on the session bus.

#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "platform/credential_store.hpp"
#include "secrets/session_keeper.hpp"
#include "state/state.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;
using tw::State;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_file;

TEST(StateNoStore, SessionStaysInTheFile) {
  TempDir dir;
  tw::test::LogCapture log{{"tallowmarch_core::state", "tallowmarch_core::secrets"}};
  write_file(tw::state_path(dir.path()), R"({"session":"s3cret"})");
  tw::secrets::SessionKeeper keeper(tw::platform::system_credential_store());
  State s = State::load(dir.path());
  keeper.load(s, dir.path());
  EXPECT_EQ(s.session, "s3cret");
  EXPECT_TRUE(keeper.session_in_file());
  ASSERT_TRUE(keeper.save(s, dir.path()));
  ASSERT_TRUE(keeper.save(s, dir.path()));
  EXPECT_NE(read_file(tw::state_path(dir.path())).find("\"session\": \"s3cret\""),
            std::string::npos);
  EXPECT_TRUE(log.contains(
      "warning tallowmarch_core::state: credential store unavailable (no credential store); "
      "keeping the site session in state.json"));
  // The store is set up once per process, so its own warning comes at most
  // once (none when an earlier test of this process already met it).
  int store_warnings = 0;
  for (const auto& l : log.lines()) store_warnings += l.find("no credential store: ") != l.npos;
  EXPECT_LE(store_warnings, 1);
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}
