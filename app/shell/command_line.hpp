#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tallowmarch::app {

// The answer to "--version" or "--help" anywhere on the command line (the
// first of them counts), printed on standard output in place of starting the
// program; none for any other command line.
std::optional<std::string> command_line_answer(const std::vector<std::string>& arguments);

// Whether the program was started by its autostart entry: some argument, the
// program path included, is exactly "--hidden".
bool started_hidden(std::span<const std::string> args);

}  // namespace tallowmarch::app
