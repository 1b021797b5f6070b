#pragma once

// The price files of the network, and running Data.lua and other scripts
// through the real lua5.1 program.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::test {

// Runs the `lua5.1` program on `script`, which finds `arg` in the global ARG,
// and returns what it printed, plus "exit N" when it did not exit with 0.
std::string run_lua(std::string_view script, const std::filesystem::path& arg);

// A market's price file (format 1) whose rows are the given JSON arrays.
std::string market_file(std::string_view key, int64_t generated,
                        const std::vector<std::string>& rows);

// One market as markets.json lists it.
struct Listed {
  std::string key, path;
  int64_t generated;
};

// markets.json (format 1) listing `entries` in order.
std::string index_file(const std::vector<Listed>& entries);

}  // namespace tallowmarch::test
