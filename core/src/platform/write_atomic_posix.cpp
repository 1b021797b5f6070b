#include "platform/write_atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <thread>

#include "platform/error_text.hpp"
#include "platform/random_id.hpp"
#include "util/paths.hpp"

namespace tallowmarch::platform {

namespace {

constexpr std::string_view kPrefix = ".tallowmarch-";
constexpr int kNameLength = 6;
constexpr std::uint32_t kMaxTries = 65536;
constexpr int kRenameAttempts = 11;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::error_code os_code(int errnum) {
  return {errnum, std::system_category()};
}

// The names only have to differ from what is in the folder, so a cheap
// per-thread generator does; a run of clashes suggests a poor seed (two
// threads or processes drawing the same names) and earns a seed from the
// system's random source.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine(
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      (static_cast<std::uint64_t>(getpid()) << 32));
  return engine;
}

std::string random_name() {
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kNameLength, ' ');
  for (char& c : name) c = kAlphabet[pick(generator())];
  return name;
}

void reseed_from_system() {
  // Best effort: without the system source the current sequence goes on.
  if (const auto seed = random_seed()) generator().seed(*seed);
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
  // The folder, made absolute for the temporary file's name.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path absolute = folder;
  if (folder.is_relative()) {
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(CoreError::Io(folder, ec));
    absolute = current / folder;
  }

  // A new temporary file under a name nobody uses.
  std::filesystem::path temp;
  int fd = -1;
  for (std::uint32_t clashes = 0; fd < 0;) {
    if (clashes == kMaxTries) {
      return std::unexpected(
          CoreError::Io(folder, "too many temporary files exist at path " + util::quoted(absolute),
                        os_code(EEXIST)));
    }
    temp =
        absolute / (std::string(kPrefix) + (hooks.next_name ? hooks.next_name() : random_name()));
    fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) break;
    const int err = errno;
    if (err != EEXIST && err != EADDRINUSE) {
      return std::unexpected(CoreError::Io(folder, at_path(err, temp), os_code(err)));
    }
    if (++clashes == 3) hooks.reseed ? hooks.reseed() : reseed_from_system();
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
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    const int err = hooks.rename ? hooks.rename(temp, target) : rename_file(temp, target);
    if (err == 0) break;
    if (attempt == kRenameAttempts) return fail(err, os_error_text(err));
    const std::chrono::milliseconds pause(50 * attempt);
    hooks.sleep ? hooks.sleep(pause) : std::this_thread::sleep_for(pause);
  }

  if (const int synced = sync_folder(absolute); synced != 0) {
    // The target already holds the new bytes; only their lasting through a
    // crash is in doubt.
    return std::unexpected(CoreError::Io(folder, os_error_text(synced), os_code(synced)));
  }
  return {};
}

}  // namespace tallowmarch::platform
