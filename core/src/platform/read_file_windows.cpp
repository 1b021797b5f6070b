#include "platform/read_file.hpp"

#include "platform/win32.hpp"

namespace tallowmarch::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Shared for writing and deleting too: the game may be saving the file.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(win32::last_error());
  std::string bytes;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
    bytes.reserve(static_cast<size_t>(size.QuadPart) + kReadRoom);
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(win32::last_error());
    }
    if (n == 0) return bytes;
    bytes.append(buf, n);
  }
}

}  // namespace tallowmarch::platform
