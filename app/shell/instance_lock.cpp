#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tallowmarch::app {
namespace {

std::string os_text(const std::filesystem::path& path, int errnum) {
  return fmt::format("{}: {}", path.string(), std::strerror(errnum));
}

// Opens the lock file without creating anything first, so that a launch
// that finds the lock held leaves the data folder as it was. Without
// blocking: a pipe put there would otherwise wait for a writer.
int open_lock(const std::filesystem::path& folder, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // A missing parent: make the whole chain, private as well.
    std::error_code code;
    std::filesystem::create_directories(folder.parent_path(), code);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

// Whether `fd` is a regular file, which alone can be the lock.
bool regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Moves what stands at `file` and is no lock file (a folder, a link, a pipe)
// aside, as "instance.lock.bad-N" with the lowest free N, never replacing
// anything. 0, or the error.
int set_aside(const std::filesystem::path& file) {
  for (int n = 1; n <= 1000; ++n) {
    const std::filesystem::path aside = file.string() + ".bad-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// The lock file opened, after moving aside what stood in its place.
int open_lock_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                   int& errnum) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open_lock(folder, file);
    if (fd >= 0 && regular(fd)) return fd;
    errnum = fd >= 0 ? EINVAL : errno;
    if (fd >= 0) ::close(fd);
    // A folder (EISDIR), a link (ELOOP), or a special file.
    if (errnum != EISDIR && errnum != ELOOP && errnum != EINVAL && errnum != ENXIO) return -1;
    if (attempt > 0) return -1;
    if (const int moved = set_aside(file); moved != 0) {
      errnum = moved;
      return -1;
    }
  }
  return -1;
}

}  // namespace

std::expected<InstanceLock, InstanceLock::Error> InstanceLock::take(
    const std::filesystem::path& data_folder) {
  const std::filesystem::path file = data_folder / kInstanceLockName;
  int errnum = 0;
  const int fd = open_lock_file(data_folder, file, errnum);
  if (fd < 0) return std::unexpected(Error{Refusal::Failed, os_text(file, errnum)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int errnum = errno;
    ::close(fd);
    if (errnum == EWOULDBLOCK) {
      return std::unexpected(Error{Refusal::HeldElsewhere, "another instance holds the lock"});
    }
    return std::unexpected(Error{Refusal::Failed, os_text(file, errnum)});
  }
  // The holder's process id, for an update's hand-over without a session bus:
  // the old build learns from it that the new one runs.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without it; only the hand-over's check goes without.
  }
  return InstanceLock(fd);
}

std::optional<int> InstanceLock::holder(const std::filesystem::path& data_folder) {
  const std::filesystem::path file = data_folder / kInstanceLockName;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<int> pid;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char text[16] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    int value = 0;
    if (got > 0 && std::from_chars(text, text + got, value).ec == std::errc{} && value > 0) {
      pid = value;
    }
  }
  ::close(fd);
  return pid;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  release();
}

bool InstanceLock::release() {
  if (fd_ < 0) return false;
  ::close(std::exchange(fd_, -1));
  return true;
}

}  // namespace tallowmarch::app
