/*
 * Reads and sets a file's identity, meaning its file number plus its last-write time, with each
 * platform's own calls. On Windows both operations open the path for attributes only, without
 * following a reparse point, and close the handle before returning. Elsewhere, lstat and utimensat
 * with AT_SYMLINK_NOFOLLOW act on a link itself. The time is one 64-bit count: FILETIME's
 * 100-nanosecond units on Windows, nanoseconds since the epoch elsewhere.
 */
#include "file_identity.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace tallowmarch::test {

#if defined(_WIN32)

namespace {

HANDLE open_for_attributes(const std::filesystem::path& path, DWORD access) {
  // FILE_FLAG_BACKUP_SEMANTICS lets the open succeed on a folder. The wide share mode keeps this
  // open from failing while others hold the file, even for deletion.
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

uint64_t join(DWORD high, DWORD low) {
  // E.g. high 1 and low 2 give 0x1'0000'0002.
  return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  const HANDLE h = open_for_attributes(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileIdentity{
      join(info.nFileIndexHigh, info.nFileIndexLow),
      join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
}

bool set_write_time(const std::filesystem::path& path, uint64_t modified) {
  const HANDLE h = open_for_attributes(path, FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return false;
  // FILETIME takes the low half first. The same time is set as both access and write time, and the
  // creation time is left alone.
  FILETIME t{static_cast<DWORD>(modified), static_cast<DWORD>(modified >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, &t, &t);
  ::CloseHandle(h);
  return ok;
}

bool age_file(const std::filesystem::path& path) {
  // 1 January 2000, in 100-nanosecond units since 1601.
  return set_write_time(path, 125911584000000000ULL);
}

#else

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are folded into one count: 5 s and 7 ns give 5'000'000'007.
  return FileIdentity{static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                          static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

bool set_write_time(const std::filesystem::path& path, uint64_t modified) {
  const struct timespec when = {static_cast<time_t>(modified / 1'000'000'000u),
                                static_cast<long>(modified % 1'000'000'000u)};
  const struct timespec times[2] = {when, when};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool age_file(const std::filesystem::path& path) {
  // 10^12 nanoseconds, which set_write_time splits into 1000 seconds and 0 nanoseconds after the
  // epoch.
  return set_write_time(path, 1000'000'000'000u);
}

#endif

}  // namespace tallowmarch::test
