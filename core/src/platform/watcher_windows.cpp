#include "platform/watcher.hpp"

namespace tallowmarch::platform {

std::expected<std::unique_ptr<Watcher>, std::string> make_watcher(WatchHandler) {
  return std::unexpected(std::string("not yet"));
}

}  // namespace tallowmarch::platform
