#pragma once

// Running Data.lua and other scripts through the real lua5.1 program.

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowmarch::test {

// Runs the `lua5.1` program on `script`, which finds `arg` in the global ARG,
// and returns what it printed, plus "exit N" when it did not exit with 0.
std::string run_lua(std::string_view script, const std::filesystem::path& arg);

}  // namespace tallowmarch::test
