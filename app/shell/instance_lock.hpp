#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tallowmarch::app {

// The single-instance guard that holds without a session bus and across
// buses: an exclusive lock on a file in the data folder, held for the
// process's life. The kernel drops it on any exit, crash included, and the
// descriptor is close-on-exec, so neither a program the player starts from
// here (a browser) nor the new build of an update inherits it.
//
// An update's hand-over calls `release` before it starts the new build, so
// that the new build takes the lock as the running instance.
class InstanceLock {
 public:
  enum class Refusal { HeldElsewhere, Failed };
  struct Error {
    Refusal refusal;
    std::string text;
  };

  // Takes the lock on `data_folder`/instance.lock; the folder is made (0700,
  // a folder that is there keeps its mode) when it is missing. When another
  // process holds the lock, nothing is created or changed.
  static std::expected<InstanceLock, Error> take(const std::filesystem::path& data_folder);

  // The process that holds the lock on `data_folder`, from the id it wrote
  // into the file; none when nobody holds it.
  static std::optional<int> holder(const std::filesystem::path& data_folder);

  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }
  // Gives the lock up; false when it was not held.
  bool release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The file name of the lock inside the data folder.
inline constexpr const char* kInstanceLockName = "instance.lock";

}  // namespace tallowmarch::app
