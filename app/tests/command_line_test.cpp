#include "shell/command_line.hpp"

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

}  // namespace
}  // namespace tallowmarch::app
