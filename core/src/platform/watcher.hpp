#pragma once

// A file-system watcher: folders are watched one by one, non-recursively, and
// events are delivered to one handler on the watcher's own thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tallowmarch::platform {

struct WatchEvent {
  enum class Kind { Create, Modify, Remove, Other };
  Kind kind;
  std::filesystem::path path;
};

using WatchResult = std::expected<WatchEvent, std::string>;
using WatchHandler = std::function<void(const WatchResult&)>;

class Watcher {
 public:
  virtual ~Watcher() = default;  // stops all watching and the thread
  virtual std::expected<void, std::string> watch(const std::filesystem::path& dir) = 0;
  virtual std::expected<void, std::string> unwatch(const std::filesystem::path& dir) = 0;
};

using WatcherFactory =
    std::function<std::expected<std::unique_ptr<Watcher>, std::string>(WatchHandler)>;

// The platform's watcher (inotify on Linux).
std::expected<std::unique_ptr<Watcher>, std::string> make_watcher(WatchHandler handler);

}  // namespace tallowmarch::platform
