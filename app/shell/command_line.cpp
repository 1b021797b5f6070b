/*
 * Decides from the raw argument vector whether the program answers and exits instead of starting.
 * The scan stops at the first argument that is "--version", "--help"/"-h" or an unknown option.
 * The help text shows only the file name of the program path. started_hidden is a separate check
 * for the hidden argument anywhere in the vector.
 */
#include "shell/command_line.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>

#include "config/identity.hpp"
#include "desktop/autostart.hpp"

namespace tallowmarch::app {
namespace {

// The name of the installed command, as its error lines begin.
constexpr std::string_view kCommandName = "tallowmarch";

// The placeholders are positional: {0} is the file name of the given path (for example
// "tallowmarch" from "/usr/bin/tallowmarch"), {1} the product name, and {2} the hidden argument.
std::string help_text(const std::string& program_path) {
  return fmt::format(
      "Usage: {0} [--hidden]\n"
      "{1} shares your auction-house scans and brings network prices into the game.\n"
      "\n"
      "  {2}    start in the tray, without the window (the autostart entry passes it)\n"
      "  --version   print the version and exit\n"
      "  -h, --help  print this help and exit\n",
      std::filesystem::path(program_path).filename().string(), kProductName, kHiddenArgument);
}

}  // namespace

std::optional<CommandLineAnswer> command_line_answer(const std::vector<std::string>& arguments) {
  // The scan starts at index 1, so the program path is never read as an option. A vector that is
  // empty or holds only the path starts the program, and front() is reached only when there are at
  // least two elements.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--version")
      return CommandLineAnswer{fmt::format("{} {}\n", kProductName, kVersion)};
    if (argument == "--help" || argument == "-h")
      return CommandLineAnswer{help_text(arguments.front())};
    // A lone "-" is no option; words that are not options are left alone.
    if (argument.size() > 1 && argument.front() == '-' && argument != kHiddenArgument) {
      return CommandLineAnswer{
          fmt::format("{}: unknown option '{}' (see --help)\n", kCommandName, argument),
          kUsageExitCode};
    }
  }
  return std::nullopt;
}

bool started_hidden(std::span<const std::string> args) {
  return std::ranges::find(args, kHiddenArgument) != args.end();
}

}  // namespace tallowmarch::app
