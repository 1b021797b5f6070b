#pragma once

// Independent programs the tests check the engine's output with: Debian's
// lua5.1, luac5.1 and zstd on Linux (found on PATH); on Windows the same
// programs built from Debian's sources, copied beside the test programs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::test {

struct PeerRun {
  int exit_code = -1;  // -1 when the program could not be started or did not exit
  std::string output;  // standard output and standard error, in the order written
};

// Runs the peer program `name` with `args`, passed as they are (no shell in
// between), and waits for it.
PeerRun run_peer(std::string_view name, const std::vector<std::string>& args);

#if defined(_WIN32)
// The file `name` in the folder of the running program.
std::filesystem::path beside_this_program(std::string_view name);
#endif

}  // namespace tallowmarch::test
