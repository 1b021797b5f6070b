#pragma once

// Fixtures for the price and data addon tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowmarch::price_fixtures {

// A fresh folder below the system's temporary folder, removed with everything
// in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs the `lua5.1` program on `script`, which finds `arg` in the global ARG,
// and returns what it printed, plus "exit N" when it did not exit with 0.
std::string run_lua(std::string_view script, const std::filesystem::path& arg);

}  // namespace tallowmarch::price_fixtures
