/*
 * Windows paths are UTF-16, so each conversion goes through win32::narrow or win32::widen.
 */
#include "platform/path_text.hpp"

#include "platform/win32.hpp"

namespace tallowmarch::platform {

std::string path_utf8(const std::filesystem::path& path) {
  return win32::narrow(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win32::widen(text));
}

}  // namespace tallowmarch::platform
