#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tallowmarch::app::testing {

struct CommandResult {
  int status = -1;     // the exit code; -1 when it could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs argv without a shell, with `env` added to (or replacing in) this
// process's environment.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});

// `cmake --install` of this build into `prefix`.
CommandResult install_into(const std::filesystem::path& prefix);

// The argv that a desktop runs for the entry's Exec key (with no file to
// open); empty when the entry cannot be read or its Exec parsed.
std::vector<std::string> desktop_exec_argv(const std::filesystem::path& entry);

}  // namespace tallowmarch::app::testing
