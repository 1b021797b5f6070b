#include "platform/file_stamp.hpp"

#include <algorithm>

#include "platform/win32.hpp"

namespace tallowmarch::platform {

namespace {

uint64_t file_time(DWORD high, DWORD low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// The step in which file times advance: the system clock's tick, or two
// seconds on a file system whose times hold those only (FAT).
uint64_t time_step(const FileVersion& v) {
  constexpr uint64_t kSecond = 10'000'000;
  if (v.stamp.modified % kSecond == 0 && v.changed % kSecond == 0) return 2 * kSecond;
  DWORD adjustment = 0;
  DWORD increment = 0;
  BOOL disabled = FALSE;
  if (!::GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0) {
    return 156'250;  // 15.625 ms, the usual tick
  }
  return increment;
}

}  // namespace

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  // Opened for its attributes only, sharing everything, so that the game's
  // own writers are never in the way; a link is followed to its file.
  win32::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  FileVersion v;
  v.stamp.modified =
      file_time(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  v.stamp.size = file_time(info.nFileSizeHigh, info.nFileSizeLow);
  v.device = info.dwVolumeSerialNumber;
  v.inode = file_time(info.nFileIndexHigh, info.nFileIndexLow);
  v.changed = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  // Two steps: the file's time may lag the clock by one.
  const uint64_t at = file_time(now.dwHighDateTime, now.dwLowDateTime);
  const uint64_t latest = std::max(v.changed, v.stamp.modified);
  v.settled = at > latest && at - latest > 2 * time_step(v);
  return v;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  if (auto version = file_version(path)) return version->stamp;
  return std::nullopt;
}

}  // namespace tallowmarch::platform
