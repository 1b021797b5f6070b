#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tallowmarch::app {

// What the program says in place of starting: `text` on standard output with
// exit code 0, or on standard error with any other code.
struct CommandLineAnswer {
  std::string text;
  int exit_code = 0;
};

// The exit code of a command line the program does not take.
inline constexpr int kUsageExitCode = 2;

// The answer to a command line that does not start the program, decided by
// the first argument after the program path that is "--version", "--help",
// "-h" or an option the program does not know (anything else that begins
// with "-", other than "--hidden"): the version, the help, or an error.
// None when the program is to start.
std::optional<CommandLineAnswer> command_line_answer(const std::vector<std::string>& arguments);

// Whether the program was started by its autostart entry: some argument, the
// program path included, is exactly "--hidden".
bool started_hidden(std::span<const std::string> args);

}  // namespace tallowmarch::app
