/*
 * Answers two questions about a path on Windows: whether it is a name-surrogate reparse point,
 * such as a symbolic link or a junction, and whether it is a non-folder file whose contents equal
 * the given bytes, read through read_file with the bytes' length as its limit.
 */
#include "platform/file_kind.hpp"

#include "platform/read_file.hpp"
#include "platform/win32.hpp"

namespace tallowmarch::platform {

bool is_symlink(const std::filesystem::path& path) {
  // A symbolic link or a junction: the reparse points that name another path.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  // Opened on the reparse point itself rather than on what it names, with backup semantics so that
  // a folder junction opens too.
  win32::Handle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return file &&
         ::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

bool regular_file_holds(const std::filesystem::path& path, std::string_view bytes) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  auto held = read_file(path, bytes.size());
  return held && *held == bytes;
}

}  // namespace tallowmarch::platform
