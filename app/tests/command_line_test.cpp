#include "shell/command_line.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tallowmarch::app {
namespace {

TEST(StartedHidden, NeedsTheWholeArgumentAsWritten) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{"/usr/bin/tallowmarch"}, false},
      {{"/usr/bin/tallowmarch", "--hidden"}, true},
      {{"/usr/bin/tallowmarch", "-v", "--hidden", "x"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"/usr/bin/tallowmarch", "--Hidden"}, false},
      {{"/usr/bin/tallowmarch", "--hidden=1"}, false},
      {{"/usr/bin/tallowmarch", " --hidden"}, false},
      {{"/usr/bin/tallowmarch", "-hidden"}, false},
      {{}, false},
  };
  for (const auto& [args, hidden] : cases) {
    EXPECT_EQ(started_hidden(args), hidden) << (args.empty() ? "" : args.back());
  }
}

TEST(CommandLineAnswer, TheFirstAnswerOrUnknownOptionDecides) {
  using Args = std::vector<std::string>;
  struct Case {
    Args arguments;
    std::optional<std::string> starts;  // the answer's start; none: the program starts
    int exit_code = 0;
  };
  const Case cases[] = {
      {{"/usr/bin/tallowmarch"}, std::nullopt},
      {{"/usr/bin/tallowmarch", "--hidden"}, std::nullopt},
      // Words that are not options, and a lone "-", are no business of this.
      {{"/usr/bin/tallowmarch", "kept-as-given", "-"}, std::nullopt},
      {{"/usr/bin/tallowmarch", "-h"}, "Usage: tallowmarch [--hidden]\n"},
      {{"/opt/tm/tallowmarch-x", "--hidden", "--help"}, "Usage: tallowmarch-x [--hidden]\n"},
      {{"/usr/bin/tallowmarch", "--version", "--bogus"}, "Tallowmarch "},
      {{"/usr/bin/tallowmarch", "--bogus"},
       "tallowmarch: unknown option '--bogus' (see --help)\n",
       2},
      {{"/usr/bin/tallowmarch", "--bogus", "--help"}, "tallowmarch: unknown option '--bogus'", 2},
      {{"/usr/bin/tallowmarch", "--Hidden"}, "tallowmarch: unknown option '--Hidden'", 2},
      {{"/usr/bin/tallowmarch", "--hidden=1"}, "tallowmarch: unknown option '--hidden=1'", 2},
      {{"/usr/bin/tallowmarch", "-help"}, "tallowmarch: unknown option '-help'", 2},
      {{"/usr/bin/tallowmarch", "--"}, "tallowmarch: unknown option '--'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const auto answer = command_line_answer(c.arguments);
    ASSERT_EQ(answer.has_value(), c.starts.has_value());
    if (!answer) continue;
    EXPECT_TRUE(answer->text.starts_with(*c.starts)) << answer->text;
    EXPECT_EQ(answer->exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace tallowmarch::app
