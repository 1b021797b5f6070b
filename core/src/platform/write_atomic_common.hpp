#pragma once

// What the two forms of `write_atomic` share: the folder, the temporary names
// and the pauses between rename attempts. Included by write_atomic_*.cpp only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/random_id.hpp"
#include "platform/write_atomic.hpp"

namespace tallowmarch::platform::write_atomic_common {

inline constexpr std::string_view kPrefix = ".tallowmarch-";
inline constexpr std::uint32_t kMaxTries = 65536;
inline constexpr int kRenameAttempts = 11;

// The target's folder as the caller named it ("." for none), and made
// absolute for the temporary file's name.
struct Folder {
  std::filesystem::path given;
  std::filesystem::path absolute;
};

inline Result<Folder> folder_of(const std::filesystem::path& target) {
  Folder folder{target.parent_path(), {}};
  if (folder.given.empty()) folder.given = ".";
  folder.absolute = folder.given;
  if (folder.given.is_relative()) {
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(CoreError::Io(folder.given, ec));
    folder.absolute = current / folder.given;
  }
  return folder;
}

// The names only have to differ from what is in the folder, so a cheap
// per-thread generator does; a run of clashes suggests a poor seed (two
// threads or processes drawing the same names) and earns a seed from the
// system's random source. `process_id` tells processes apart.
inline std::mt19937_64& generator(std::uint64_t process_id) {
  thread_local std::mt19937_64 engine(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ (process_id << 32));
  return engine;
}

// The file name of the next try: the prefix and 6 letters or digits.
inline std::string next_name(const WriteAtomicHooks& hooks, std::uint64_t process_id) {
  if (hooks.next_name) return std::string(kPrefix) + hooks.next_name();
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name(kPrefix);
  for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(generator(process_id))]);
  return name;
}

// Counts a clash; the third one reseeds the generator.
inline void clashed(std::uint32_t& clashes, const WriteAtomicHooks& hooks,
                    std::uint64_t process_id) {
  if (++clashes != 3) return;
  if (hooks.reseed) {
    hooks.reseed();
  } else if (const auto seed = random_seed()) {
    // Best effort: without the system source the current sequence goes on.
    generator(process_id).seed(*seed);
  }
}

// The wait after failed rename attempt `attempt` (1 to 10): 50 ms times it.
inline void pause_after(int attempt, const WriteAtomicHooks& hooks) {
  const std::chrono::milliseconds pause(50 * attempt);
  hooks.sleep ? hooks.sleep(pause) : std::this_thread::sleep_for(pause);
}

// Whether `name` is one that `next_name` makes.
inline bool is_temporary_name(std::string_view name) {
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  for (const char c : name.substr(kPrefix.size())) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

inline int remove_leftovers(const std::filesystem::path& folder, std::chrono::seconds min_age) {
  int removed = 0;
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    std::error_code entry_ec;
    if (!is_temporary_name(path.filename().string()) ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, entry_ec))) {
      continue;
    }
    const auto changed = std::filesystem::last_write_time(path, entry_ec);
    if (entry_ec || now - changed < min_age) continue;
    if (std::filesystem::remove(path, entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace tallowmarch::platform::write_atomic_common
