/*
 * Creates folders that only their owner can use and takes group and other write rights from
 * existing folders, reporting each failure as an errno of the generic category.
 */
#include "platform/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace tallowmarch::platform {

std::error_code create_private_folder(const std::filesystem::path& folder) {
  // The missing ones, innermost first.
  std::vector<std::filesystem::path> missing;
  struct stat st;
  // Walks outward until a path exists; any stat failure other than ENOENT ends the whole call. The
  // self-parent check stops the walk at the root.
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return {errno, std::generic_category()};
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Another process made this folder after the walk; it keeps whatever mode it has.
      if (errno == EEXIST) continue;
      return {errno, std::generic_category()};
    }
    // A umask may take even the owner's bits.
    if (::chmod(it->c_str(), 0700) != 0) return {errno, std::generic_category()};
  }
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code restrict_folder(const std::filesystem::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  if (::chmod(folder.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
    return {errno, std::generic_category()};
  return {};
}

}  // namespace tallowmarch::platform
