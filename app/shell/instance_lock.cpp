#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tallowmarch::app {
namespace {

std::string os_text(const std::filesystem::path& path, int errnum) {
  return fmt::format("{}: {}", path.string(), std::strerror(errnum));
}

// Opens the lock file without creating anything first, so that a launch
// that finds the lock held leaves the data folder as it was.
int open_lock(const std::filesystem::path& folder, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // A missing parent: make the whole chain, private as well.
    std::error_code code;
    std::filesystem::create_directories(folder.parent_path(), code);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::expected<InstanceLock, InstanceLock::Error> InstanceLock::take(
    const std::filesystem::path& data_folder) {
  const std::filesystem::path file = data_folder / kInstanceLockName;
  const int fd = open_lock(data_folder, file);
  if (fd < 0) return std::unexpected(Error{Refusal::Failed, os_text(file, errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int errnum = errno;
    ::close(fd);
    if (errnum == EWOULDBLOCK) {
      return std::unexpected(Error{Refusal::HeldElsewhere, "another instance holds the lock"});
    }
    return std::unexpected(Error{Refusal::Failed, os_text(file, errnum)});
  }
  return InstanceLock(fd);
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
