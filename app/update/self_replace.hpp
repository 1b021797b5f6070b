#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <tallowmarch/error.hpp>

#include "update/facility.hpp"

namespace tallowmarch::app {

// The path of the running executable: the file an update replaces, and the
// program the autostart entry starts.
Result<std::filesystem::path> running_executable();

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

// Whether `program` runs on this computer without being run: an ELF file of
// the running program's class, byte order and machine, an executable or a
// position-independent one, whose program headers and loaded segments lie
// inside the file (a cut-off copy fails here, not at its start).
std::expected<void, std::string> check_program(std::span<const std::uint8_t> program);

// Whether a new program can be put in `folder`: a file is made there and
// removed again.
std::expected<void, std::string> check_writable(const std::filesystem::path& folder);

// Writes `bytes` beside `target` and renames the copy over it, so that the
// file is either the old or the whole new program: a temporary file in the
// same folder, written, synced, mode 0755, renamed, then the folder synced.
// On failure the target is untouched and no temporary file is left.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes);

// The single-instance guard as the hand-over to a new build needs it; every
// function may be called from any thread.
struct InstanceHandOver {
  // Gives up the guard, so that a program started now becomes the running
  // instance; false when there was none to give up.
  std::function<bool()> release;
  // Whether the process `pid` holds the guard now.
  std::function<bool(pid_t pid)> taken_by;
  // Holds the guard again after a new build did not take it.
  std::function<void()> take_back;
};

// How long a new build has to take the guard before the old one is put back.
inline constexpr std::chrono::milliseconds kTakeOverBound{10'000};

// Replaces the running executable with the package's program and hands over
// to it: the old file is kept beside the new one, the guard is given up, the
// new program starts with the same arguments, and once it holds the guard
// the process ends at once with code 0 (the worker and the window get no
// shutdown). A new program that fails to start, ends, or does not take the
// guard within the bound is stopped, the old file is put back, the guard is
// taken again and install returns why: the player keeps a working program.
class ExecutableReplacer final : public PackageInstaller {
 public:
  // Flushes the standard streams and ends the process with code 0.
  static void end_now();

  // `arguments` as the process got them, program path first (replaced by
  // `executable`). `end_process` does not return in the program; when it
  // does, install returns success.
  ExecutableReplacer(std::filesystem::path executable, std::vector<std::string> arguments,
                     InstanceHandOver hand_over, std::function<void()> end_process = end_now,
                     std::chrono::milliseconds bound = kTakeOverBound);

  std::expected<void, std::string> can_install() override;
  std::expected<void, std::string> check(std::span<const std::uint8_t> package) override;
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) override;

 private:
  // The new program's process did not take over; why, in words.
  std::string wait_for_take_over(pid_t child);

  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
  InstanceHandOver hand_over_;
  std::function<void()> end_process_;
  std::chrono::milliseconds bound_;
};

}  // namespace tallowmarch::app
