// Placeholder until install discovery lands.
#include "install/install.hpp"

namespace tallowmarch::install {
std::vector<GameInstall> discover(const std::vector<std::filesystem::path>&) {
  return {};
}
}  // namespace tallowmarch::install
