#include "platform/write_atomic.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "platform/error_text.hpp"
#include "platform/win32.hpp"
#include "platform/write_atomic_common.hpp"
#include "util/paths.hpp"

namespace tallowmarch::platform {

namespace {

namespace common = write_atomic_common;

std::error_code os_code(DWORD err) {
  return {static_cast<int>(err), std::system_category()};
}

std::string at_path(DWORD err, const std::filesystem::path& path) {
  return os_error_text(static_cast<int>(err)) + " at path " + util::quoted(path);
}

// Write-through makes the move itself reach the disk before the call returns:
// what flushing the folder does on POSIX.
int move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return static_cast<int>(::GetLastError());
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// One attempt at putting the temporary file in the target's place: 0 or the
// system's error. The moved file keeps its attributes, so the target must not
// get the temporary one; a file left behind after a failed attempt keeps it.
DWORD replace(const std::filesystem::path& temp, const std::filesystem::path& target,
              const WriteAtomicHooks& hooks) {
  if (!::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL)) return ::GetLastError();
  const int err = hooks.rename ? hooks.rename(temp, target) : move_file(temp, target);
  if (err != 0) ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_TEMPORARY);
  return static_cast<DWORD>(err);
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access) {
  return write_atomic(target, bytes, access, WriteAtomicHooks{});
}

// Files inherit their folder's permissions here, so `access` changes nothing.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, FileAccess,
                          const WriteAtomicHooks& hooks) {
  const std::uint64_t process_id = ::GetCurrentProcessId();
  const auto found = common::folder_of(target);
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path& folder = found->given;
  const std::filesystem::path& absolute = found->absolute;

  // A new temporary file under a name nobody uses. Shared for deleting too,
  // so that nothing stands in the way of removing or renaming it.
  std::filesystem::path temp;
  win32::Handle file;
  for (std::uint32_t clashes = 0;; common::clashed(clashes, hooks, process_id)) {
    if (clashes == common::kMaxTries) {
      return std::unexpected(
          CoreError::Io(folder, "too many temporary files exist at path " + util::quoted(absolute),
                        os_code(ERROR_FILE_EXISTS)));
    }
    temp = absolute / common::next_name(hooks, process_id);
    file = win32::Handle(::CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (file) break;
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != WSAEADDRINUSE) {
      return std::unexpected(CoreError::Io(folder, at_path(err, temp), os_code(err)));
    }
  }

  const auto fail = [&](DWORD err, std::string text) {
    file.reset();
    ::DeleteFileW(temp.c_str());  // best effort
    return std::unexpected(CoreError::Io(target, std::move(text), os_code(err)));
  };

  // All the bytes, on the disk, before the target sees any of them.
  if (!write_all(file.get(), bytes)) {
    const DWORD err = ::GetLastError();
    return fail(err, at_path(err, temp));
  }
  if (!::FlushFileBuffers(file.get())) {
    const DWORD err = ::GetLastError();
    return fail(err, os_error_text(static_cast<int>(err)));
  }
  file.reset();

  // Replace the target; another program (a virus scanner, an indexer, the
  // game) may hold it for a moment.
  for (int attempt = 1;; ++attempt) {
    const DWORD err = replace(temp, target, hooks);
    if (err == 0) return {};
    if (attempt == common::kRenameAttempts) return fail(err, os_error_text(static_cast<int>(err)));
    common::pause_after(attempt, hooks);
  }
}

int remove_leftover_temporaries(const std::filesystem::path& folder, std::chrono::seconds min_age) {
  return write_atomic_common::remove_leftovers(folder, min_age);
}

}  // namespace tallowmarch::platform
