#include "platform/rename_new.hpp"

#include "platform/win32.hpp"

namespace tallowmarch::platform {

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return win32::last_error();
}

}  // namespace tallowmarch::platform
