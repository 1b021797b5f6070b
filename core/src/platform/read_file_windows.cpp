#include "platform/read_file.hpp"

#include "platform/win32.hpp"

namespace tallowmarch::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t limit) {
  // Shared for writing and deleting too: the game may be saving the file.
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win32::last_error());
  // A pipe or a device (CON, a COM port) is not a file of ours.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK)
    return std::unexpected(make_error_code(ReadRefusal::NotRegular));
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(win32::last_error());
  if (static_cast<std::uint64_t>(size.QuadPart) > limit)
    return std::unexpected(make_error_code(ReadRefusal::TooLarge));
  std::string bytes;
  if (size.QuadPart > 0) bytes.reserve(static_cast<size_t>(size.QuadPart) + kReadRoom);
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(win32::last_error());
    }
    if (n == 0) return bytes;
    if (n > limit - bytes.size()) return std::unexpected(make_error_code(ReadRefusal::TooLarge));
    bytes.append(buf, n);
  }
}

bool is_missing(std::error_code error) {
  return error.category() == std::system_category() &&
         (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND);
}

}  // namespace tallowmarch::platform
