#include "platform/file_stamp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace tallowmarch::platform {

namespace {

uint64_t nanoseconds(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// The step in which file times advance: the kernel stamps files from its
// coarse clock; a file system whose times hold whole seconds only (FAT's
// even two) steps by those.
uint64_t time_step(const struct stat& st) {
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) return 2'000'000'000u;
  timespec res{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return 10'000'000u;
  return nanoseconds(res);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{nanoseconds(st.st_mtim), static_cast<uint64_t>(st.st_size)};
}

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  FileVersion v;
  v.stamp = FileStamp{nanoseconds(st.st_mtim), static_cast<uint64_t>(st.st_size)};
  v.device = static_cast<uint64_t>(st.st_dev);
  v.inode = static_cast<uint64_t>(st.st_ino);
  v.changed = nanoseconds(st.st_ctim);
  // Two steps: the file's time may lag the clock by one.
  const uint64_t latest = std::max(v.changed, v.stamp.modified);
  v.settled = nanoseconds(now) > latest && nanoseconds(now) - latest > 2 * time_step(st);
  return v;
}

}  // namespace tallowmarch::platform
