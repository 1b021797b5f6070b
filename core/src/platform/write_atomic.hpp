#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tallowmarch/error.hpp>

namespace tallowmarch::platform {

// Who may read the files that `write_atomic` writes: only their owner for
// the engine's own files (state.json may hold the site session), everyone for
// files another program reads (the data addon). Only the owner may write
// either. On POSIX: modes 0600 and 0644. On Windows it has no effect: a file
// takes the permissions its folder passes on, and the engine's folders under
// the user's profile are the user's alone already.
enum class FileAccess { OwnerOnly, Everyone };

// Replaces `target` whole: the bytes go to a fresh temporary file
// ".tallowmarch-XXXXXX" in the same folder, are flushed to disk, and the file
// is renamed over the target (up to 11 attempts, sleeping 50, 100, ... 500 ms
// between them, as another program may hold the target for a moment); then
// the rename itself is made to last (on POSIX by flushing the folder, on
// Windows by a write-through move). The target keeps its old bytes on any
// failure, and a temporary file that was made is removed again (best effort).
// On POSIX the written file gets exactly the permission `access`, whatever
// the process's umask. On Windows the temporary file has the temporary
// attribute, the target gets normal attributes, and a target that another
// program holds open, or that is marked read-only, cannot be replaced (every
// attempt fails).
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access);

// Removes what interrupted writes left in `folder`: regular files named as
// `write_atomic` names its temporary files (".tallowmarch-" and six letters or
// digits, nothing more) and last changed at least `min_age` ago, so that a
// write still under way in another program is left alone. Links, folders and
// every other name stay. Best effort; the number removed.
int remove_leftover_temporaries(const std::filesystem::path& folder, std::chrono::seconds min_age);

// The parts of `write_atomic` that tests replace; an empty function means the
// real one.
struct WriteAtomicHooks {
  // The 6 characters of the next temporary name.
  std::function<std::string()> next_name;
  // Called after the third name clash, before the next name is drawn.
  std::function<void()> reseed;
  // Renames `from` over `to`: 0, or the errno value of the failure (the
  // GetLastError value on Windows).
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Waits between two rename attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
};

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access, const WriteAtomicHooks& hooks);

}  // namespace tallowmarch::platform
