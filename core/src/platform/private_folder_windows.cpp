#include "platform/private_folder.hpp"

namespace tallowmarch::platform {

std::error_code create_private_folder(const std::filesystem::path& folder) {
  // The folder inherits the profile's permissions, which are the user's.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

std::error_code restrict_folder(const std::filesystem::path&) {
  return {};
}

}  // namespace tallowmarch::platform
