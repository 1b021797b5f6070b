#include "platform/write_atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/error_text.hpp"
#include "platform/write_atomic_common.hpp"
#include "util/paths.hpp"

namespace tallowmarch::platform {

namespace {

namespace common = write_atomic_common;

std::error_code os_code(int errnum) {
  return {errnum, std::system_category()};
}

mode_t mode_of(FileAccess access) {
  switch (access) {
    case FileAccess::OwnerOnly:
      return 0600;
    case FileAccess::Everyone:
      return 0644;
  }
  return 0600;
}

int rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string at_path(int errnum, const std::filesystem::path& path) {
  return os_error_text(errnum) + " at path " + util::quoted(path);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes a folder's entries, so that a rename in it survives a crash. A
// folder that cannot be opened for reading (write and search permission
// only) or a file system that cannot flush folders (EINVAL) is no failure of
// the write: the rename has happened either way.
int sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int result = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) result = errno;
  ::close(fd);
  return result;
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access) {
  return write_atomic(target, bytes, access, WriteAtomicHooks{});
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access, const WriteAtomicHooks& hooks) {
  const mode_t mode = mode_of(access);
  const auto found = common::folder_of(target);
  if (!found) return std::unexpected(found.error());
  const std::filesystem::path& folder = found->given;
  const std::filesystem::path& absolute = found->absolute;

  // A new temporary file under a name nobody uses.
  std::filesystem::path temp;
  int fd = -1;
  for (std::uint32_t clashes = 0; fd < 0; common::clashed(clashes, hooks, getpid())) {
    if (clashes == common::kMaxTries) {
      return std::unexpected(
          CoreError::Io(folder, "too many temporary files exist at path " + util::quoted(absolute),
                        os_code(EEXIST)));
    }
    temp = absolute / common::next_name(hooks, getpid());
    fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) break;
    const int err = errno;
    if (err != EEXIST && err != EADDRINUSE) {
      return std::unexpected(CoreError::Io(folder, at_path(err, temp), os_code(err)));
    }
  }

  const auto fail = [&](int err, std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());  // best effort
    return std::unexpected(CoreError::Io(target, std::move(text), os_code(err)));
  };

  // The permission must not depend on the process's umask: the game has to
  // read the data addon, and nobody else may read the session.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    return fail(err, at_path(err, temp));
  }
  // All the bytes, on the disk, before the target sees any of them.
  if (!write_all(fd, bytes)) {
    const int err = errno;
    return fail(err, at_path(err, temp));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    return fail(err, os_error_text(err));
  }
  const int closed = ::close(fd);
  const int close_err = errno;
  fd = -1;
  if (closed != 0 && close_err != EINTR) return fail(close_err, os_error_text(close_err));

  // Replace the target; another program may hold it for a moment.
  for (int attempt = 1; attempt <= common::kRenameAttempts; ++attempt) {
    const int err = hooks.rename ? hooks.rename(temp, target) : rename_file(temp, target);
    if (err == 0) break;
    if (attempt == common::kRenameAttempts) return fail(err, os_error_text(err));
    common::pause_after(attempt, hooks);
  }

  if (const int synced = sync_folder(absolute); synced != 0) {
    // The target already holds the new bytes; only their lasting through a
    // crash is in doubt.
    return std::unexpected(CoreError::Io(folder, os_error_text(synced), os_code(synced)));
  }
  return {};
}

int remove_leftover_temporaries(const std::filesystem::path& folder, std::chrono::seconds min_age) {
  return write_atomic_common::remove_leftovers(folder, min_age);
}

}  // namespace tallowmarch::platform
