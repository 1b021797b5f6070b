/*
 * On POSIX a path's bytes and its UTF-8 text are the same bytes, so both conversions copy them
 * unchanged.
 */
#include "platform/path_text.hpp"

namespace tallowmarch::platform {

std::string path_utf8(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(text);
}

}  // namespace tallowmarch::platform
