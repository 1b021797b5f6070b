#include "shell/command_line.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>

#include "config/identity.hpp"
#include "desktop/autostart.hpp"

namespace tallowmarch::app {

std::optional<std::string> command_line_answer(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--version") return fmt::format("{} {}\n", kProductName, kVersion);
    if (arguments[i] == "--help") {
      return fmt::format(
          "Usage: {0} [--hidden]\n"
          "{1} shares your auction-house scans and brings network prices into the game.\n"
          "\n"
          "  {2}    start in the tray, without the window (the autostart entry passes it)\n"
          "  --version   print the version and exit\n"
          "  --help      print this help and exit\n",
          std::filesystem::path(arguments.front()).filename().string(), kProductName,
          kHiddenArgument);
    }
  }
  return std::nullopt;
}

bool started_hidden(std::span<const std::string> args) {
  return std::ranges::find(args, kHiddenArgument) != args.end();
}

}  // namespace tallowmarch::app
