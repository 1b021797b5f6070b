// The installed program's command line, run with a HOME of its own and no
// display or session bus: a command line it does not start for is answered
// before anything is created or started.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "tempdir.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;

// Sorting makes the listing independent of directory iteration order; only paths are compared, not
// file contents.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.push_back(entry.path().string());
  }
  std::ranges::sort(paths);
  return paths;
}

// The first unknown option is reported with exit code 2, but a "--help" seen before any unknown
// option wins: "--hidden -x --help" reports "-x", while "--hidden --help --bogus" prints the usage
// and exits 0.
TEST(ProgramArguments, AnswersWithoutADisplayAndLeavesHomeAsItWas) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out_start;
    std::string err;
  };
  const std::string usage = "Usage: tallowmarch [--hidden]\n";
  const Case cases[] = {
      {{"--bogus"}, 2, "", "tallowmarch: unknown option '--bogus' (see --help)\n"},
      {{"--hidden", "-x", "--help"}, 2, "", "tallowmarch: unknown option '-x' (see --help)\n"},
      {{"-h"}, 0, usage, ""},
      {{"--hidden", "--help", "--bogus"}, 0, usage, ""},
  };
  const test::TempDir home;
  // A file of the player's keeps HOME non-empty, so any file or folder the program created would
  // change the listing.
  test::write_file(home / "kept", "the player's file\n");
  const auto before = listing(home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> argv{PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // With the XDG variables unset, data, config, cache and state folders default to places under
    // HOME, where the listing would see them; no display or session bus is reachable.
    const auto ran = test::run({.argv = argv,
                                .env = {{"HOME", home.path().string()},
                                        {"DISPLAY", std::nullopt},
                                        {"WAYLAND_DISPLAY", std::nullopt},
                                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                        {"XDG_CACHE_HOME", std::nullopt},
                                        {"XDG_CONFIG_HOME", std::nullopt},
                                        {"XDG_DATA_HOME", std::nullopt},
                                        {"XDG_STATE_HOME", std::nullopt}},
                                .out = test::Stream::capture(),
                                .err = test::Stream::capture()});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit.code, c.exit_code) << ran->exit.describe() << "\n" << ran->err;
    // An empty expected start means standard output must be empty; otherwise only its start is
    // checked, not the full help text.
    if (c.out_start.empty()) {
      EXPECT_EQ(ran->out, "");
    } else {
      EXPECT_TRUE(ran->out.starts_with(c.out_start)) << ran->out;
    }
    EXPECT_EQ(ran->err, c.err);
    EXPECT_EQ(listing(home.path()), before);
  }
}

}  // namespace
}  // namespace tallowmarch::app
