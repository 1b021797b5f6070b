// Linux only: needs a private D-Bus session bus whose Secret Service never
// replies.
// The credential store when the Secret Service owns its name but hangs: every
// request gives up within its bound instead of D-Bus's own 25 s per call.
#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixtures.hpp"
#include "platform/credential_store.hpp"
#include "secrets/session_keeper.hpp"
#include "state/state.hpp"
#include "tempdir.hpp"

namespace tallowmarch {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Far above the store's own bound, far below the minutes a hung keyring
// held the caller for before.
constexpr auto kGenerous = seconds(15);

int count_lines(const test::LogCapture& log, std::string_view text) {
  int n = 0;
  for (const auto& l : log.lines()) n += l.find(text) != l.npos;
  return n;
}

std::string joined(const test::LogCapture& log) {
  std::string text;
  for (const auto& l : log.lines()) text += l + "\n";
  return text;
}

// The first request of the process meets the hung service; the ones after it
// fail at once.
TEST(SecretsSilentTest, GivesUpWithinTheBoundThenFailsAtOnce) {
  test::LogCapture log{{"tallowmarch_core::secrets"}};
  const auto store = platform::system_credential_store();
  const auto start = steady_clock::now();
  auto read = store->read("someone");
  const auto first = steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "no credential store");
  EXPECT_LT(first, kGenerous);

  const auto again = steady_clock::now();
  EXPECT_EQ(store->write("someone", "label", "token").error(), "no credential store");
  EXPECT_EQ(platform::system_credential_store()->erase("someone").error(), "no credential store");
  EXPECT_LT(steady_clock::now() - again, seconds(2));

  EXPECT_EQ(count_lines(log,
                        "warning tallowmarch_core::secrets: no credential store: the "
                        "credential store did not answer within 5 s"),
            1)
      << joined(log);
  EXPECT_EQ(log.lines().size(), 1u) << joined(log);
}

// Start-up: the session in state.json is loaded and kept there, as without a
// store, and loading it does not wait out D-Bus's timeouts.
TEST(SecretsSilentTest, SessionStaysInTheFile) {
  test::TempDir dir;
  test::LogCapture log{{"tallowmarch_core::state", "tallowmarch_core::secrets"}};
  test::write_file(state_path(dir.path()), R"({"session":"s3cret"})");
  const auto start = steady_clock::now();
  secrets::SessionKeeper keeper(platform::system_credential_store());
  State s = State::load(dir.path());
  keeper.load(s, dir.path());
  EXPECT_EQ(s.session, "s3cret");
  EXPECT_TRUE(keeper.session_in_file());
  ASSERT_TRUE(keeper.save(s, dir.path()));
  EXPECT_LT(steady_clock::now() - start, kGenerous);
  EXPECT_NE(test::read_file(state_path(dir.path())).find("\"session\": \"s3cret\""),
            std::string::npos);
  EXPECT_TRUE(log.contains(
      "warning tallowmarch_core::state: credential store unavailable (no credential store); "
      "keeping the site session in state.json"))
      << joined(log);
}

}  // namespace
}  // namespace tallowmarch
