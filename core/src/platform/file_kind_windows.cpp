#include "platform/file_kind.hpp"

#include "platform/read_file.hpp"
#include "platform/win32.hpp"

namespace tallowmarch::platform {

bool is_symlink(const std::filesystem::path& path) {
  // A symbolic link or a junction: the reparse points that name another path.
  WIN32_FIND_DATAW data;
  const HANDLE found = ::FindFirstFileW(path.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  ::FindClose(found);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(data.dwReserved0);
}

bool regular_file_holds(const std::filesystem::path& path, std::string_view bytes) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  auto held = read_file(path);
  return held && *held == bytes;
}

}  // namespace tallowmarch::platform
