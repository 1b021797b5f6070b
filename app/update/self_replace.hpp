#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "update/facility.hpp"

namespace tallowmarch::app {

// A package never unpacks to more than this.
inline constexpr std::uint64_t kUnpackedLimit = 512ull * 1024 * 1024;

// The program a package holds. A package is either the executable itself (an
// ELF file) or a zip archive. The archive holds exactly one executable: a
// regular file with an execute bit in its mode or with the ELF magic (zip
// files made elsewhere carry no mode). Folders are fine; links, other kinds
// of entries, absolute paths and paths with ".." refuse the package, as does
// more than `limit` bytes unpacked. Errors are texts for the player.
std::expected<std::vector<std::uint8_t>, std::string> executable_from_package(
    std::span<const std::uint8_t> package, std::uint64_t limit = kUnpackedLimit);

// Writes `bytes` beside `target` and renames the copy over it, so that the
// file is either the old or the whole new program: a temporary file in the
// same folder, written, synced, mode 0755, renamed, then the folder synced.
// On failure the target is untouched and no temporary file is left.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes);

// Replaces the running executable with the package's program, gives up the
// single-instance name, starts the new program with the same arguments and
// ends the process at once with code 0: the worker and the window get no
// shutdown. The name is given up on the thread that calls install.
class ExecutableReplacer final : public PackageInstaller {
 public:
  // Flushes the standard streams and ends the process with code 0.
  static void end_now();

  // `arguments` as the process got them, program path first (replaced by
  // `executable`). `end_process` does not return in the program; when it
  // does, install returns success.
  ExecutableReplacer(std::filesystem::path executable, std::vector<std::string> arguments,
                     std::function<bool()> release_single_instance,
                     std::function<void()> end_process = end_now);

  std::expected<void, std::string> install(std::span<const std::uint8_t> package) override;

 private:
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
  std::function<bool()> release_single_instance_;
  std::function<void()> end_process_;
};

}  // namespace tallowmarch::app
