// The watcher on Linux: one inotify instance, one watch per folder, read on a
// thread of its own. A file created, written and closed, or moved into a
// folder is reported as a creation or modification; removals as removals.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/error_text.hpp"
#include "platform/watcher.hpp"

namespace tallowmarch::platform {

namespace {

// IN_CLOSE_WRITE reports a file once its writer closes it, not at each write; IN_ONLYDIR makes
// adding a watch on anything but a folder fail.
constexpr uint32_t kMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int fd, int stop, WatchHandler handler)
      : fd_(fd), stop_(stop), handler_(std::move(handler)), thread_([this] { read_loop(); }) {}

  // Adding 1 to the eventfd counter makes it readable, which ends the poll; joining before closing
  // keeps the thread from polling closed descriptors.
  ~InotifyWatcher() override {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }

  std::expected<void, std::string> watch(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    // Adding a folder that is already watched, under any name, returns its existing descriptor, so
    // the map keeps one entry under the latest name.
    const int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(os_error_text(errno));
    dirs_[wd] = dir;
    return {};
  }

  std::expected<void, std::string> unwatch(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second == dir) {
        const int wd = it->first;
        // Erased first, so the entry goes even if removing the kernel watch fails; events still
        // queued for it are then dropped in deliver.
        dirs_.erase(it);
        if (inotify_rm_watch(fd_, wd) < 0) return std::unexpected(os_error_text(errno));
        return {};
      }
    }
    return std::unexpected(std::string("not watched"));
  }

 private:
  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler_(std::unexpected(os_error_text(errno)));
        return;
      }
      // The stop signal wins: events still unread are discarded.
      if (fds[1].revents) return;
      // The descriptor is non-blocking, so a read with nothing to take gives EAGAIN and goes back
      // to polling.
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler_(std::unexpected(os_error_text(errno)));
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Each record is the header plus len bytes of null-padded name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        deliver(*ev);
      }
    }
  }

  void deliver(const inotify_event& ev) {
    // An overflow carries no folder's descriptor, so it is reported before the lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      handler_(std::unexpected(std::string("event queue overflowed")));
      return;
    }
    std::filesystem::path path;
    {
      std::lock_guard lock(mutex_);
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end()) return;
      // Copied under the lock and used after it, so the handler may call watch or unwatch without
      // deadlocking.
      path = it->second;
    }
    // len is zero for an event about the watched folder itself.
    if (ev.len) path /= ev.name;
    WatchEvent::Kind kind = WatchEvent::Kind::Other;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      kind = WatchEvent::Kind::Create;
    } else if (ev.mask & IN_CLOSE_WRITE) {
      kind = WatchEvent::Kind::Modify;
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      kind = WatchEvent::Kind::Remove;
    }
    handler_(WatchEvent{kind, std::move(path)});
  }

  int fd_;
  int stop_;
  WatchHandler handler_;
  std::mutex mutex_;
  std::map<int, std::filesystem::path> dirs_;
  std::thread thread_;  // last: starts once everything else is ready
};

}  // namespace

std::expected<std::unique_ptr<Watcher>, std::string> make_watcher(WatchHandler handler) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    // Kept because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  try {
    // On failure the object never existed, so its destructor does not close the descriptors; the
    // catch does.
    return std::make_unique<InotifyWatcher>(fd, stop, std::move(handler));
  } catch (const std::system_error& e) {  // the reading thread could not start
    ::close(fd);
    ::close(stop);
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tallowmarch::platform
