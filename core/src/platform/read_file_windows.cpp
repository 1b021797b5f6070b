/*
 * Windows FileReader over a HANDLE: open admits only disk files within the limit and records their
 * length, read counts the bytes against the limit, and is_missing recognises the two not-found
 * errors. A moved-from reader holds a null handle, so its destructor closes nothing.
 */
#include "platform/read_file.hpp"

#include <utility>

#include "platform/win32.hpp"

namespace tallowmarch::platform {

std::expected<FileReader, std::error_code> FileReader::open(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  // Shared for writing and deleting too: the game may be saving the file.
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  // The reader owns the handle from here, so every refusal below closes it on return.
  FileReader file(handle, 0, limit);
  // A pipe or a device (CON, a COM port) is not a file of ours.
  if (::GetFileType(handle) != FILE_TYPE_DISK)
    return std::unexpected(make_error_code(ReadRefusal::NotRegular));
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle, &size)) return std::unexpected(win32::last_error());
  if (static_cast<std::uint64_t>(size.QuadPart) > limit)
    return std::unexpected(make_error_code(ReadRefusal::TooLarge));
  file.size_ = static_cast<std::uint64_t>(size.QuadPart);
  return file;
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      size_(other.size_),
      limit_(other.limit_),
      read_(other.read_) {}

FileReader::~FileReader() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

std::expected<size_t, std::error_code> FileReader::read(char* out, size_t size) {
  DWORD n = 0;
  // ReadFile takes a DWORD count, so a request is capped at 1 GiB; callers such as read_file loop
  // for the rest.
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!::ReadFile(static_cast<HANDLE>(handle_), out, want, &n, nullptr)) {
    return std::unexpected(win32::last_error());
  }
  // limit_ - read_ cannot wrap, since read_ only grows by amounts within it; e.g. with a limit of
  // 100 and 90 bytes read, a read of 20 is refused.
  if (n > limit_ - read_) return std::unexpected(make_error_code(ReadRefusal::TooLarge));
  read_ += n;
  return static_cast<size_t>(n);
}

bool is_missing(std::error_code error) {
  return error.category() == std::system_category() &&
         (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND);
}

}  // namespace tallowmarch::platform
