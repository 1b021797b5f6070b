#pragma once

// Reading state.json as the engine starts, and moving a file that cannot be
// used out of the way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tallowmarch::state {

// The largest state.json read: far beyond what years of scans and the
// network's price tables make. Saves refuse to write more, so the engine
// never writes a file it would refuse.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;
inline constexpr const char* kMaxFileText = "1 GiB";

// Discarded files kept beside state.json, the newest ones.
inline constexpr int kKeptBadFiles = 5;

// The bytes of the state.json at `path`; nothing when there is none; or why
// it cannot be read.
std::expected<std::optional<std::string>, std::error_code> read_bytes(
    const std::filesystem::path& path);

// Whether a read error says that the file is no state file at all (a pipe,
// a folder, a device, or too large), so that it is discarded like one that
// does not parse, rather than that it cannot be read just now.
bool not_a_state_file(std::error_code error);

// The error as the log and the player see it.
std::string read_error_text(std::error_code error);

// Moves the state.json at `path` aside, by renaming it to "state.json.bad-N"
// with N one above the highest such name beside it (the lowest free one when
// that is the largest number), and drops all but the newest kKeptBadFiles of
// those, the file just moved always kept. The new path, or the error of the
// rename.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path);

}  // namespace tallowmarch::state
