// The watcher on Windows: one handle per watched folder, read with
// ReadDirectoryChangesW, the reads' completions taken from one I/O completion
// port on the watcher's own thread. A file created or moved into a folder is
// reported as a creation, a write as a modification, a removal or a move out
// as a removal.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/thread_name.hpp"
#include "platform/watcher.hpp"
#include "platform/win32.hpp"

namespace tallowmarch::platform {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// The most a read of a folder on a network share may ask for.
constexpr DWORD kBufferBytes = 64 * 1024;
// Folders are known to the port by their address, so no folder has this key.
constexpr ULONG_PTR kStopKey = 0;

struct Folder {
  OVERLAPPED overlapped{};
  win32::Handle handle;
  std::filesystem::path path;
  DWORD volume = 0;
  ULONGLONG index = 0;
  std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(kBufferBytes / sizeof(DWORD));
  bool reading = false;     // a read is with the system, which may write into the buffer
  bool delivering = false;  // the watcher's thread is passing its events on
  bool closing = false;     // unwatched: freed once neither of the above
  bool idle() const { return !reading && !delivering; }
};

WatchEvent::Kind kind_of(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return WatchEvent::Kind::Create;
    case FILE_ACTION_MODIFIED:
      return WatchEvent::Kind::Modify;
    case FILE_ACTION_REMOVED:
    case FILE_ACTION_RENAMED_OLD_NAME:
      return WatchEvent::Kind::Remove;
    default:
      return WatchEvent::Kind::Other;
  }
}

// A thread on Linux starts with its creator's name; one on Windows with none.
// GetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
std::string this_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return {};
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "GetThreadDescription")));
  PWSTR text = nullptr;
  if (!get || FAILED(get(::GetCurrentThread(), &text)) || !text) return {};
  std::string name = win32::narrow(text);
  ::LocalFree(text);
  return name;
}

class DirectoryWatcher final : public Watcher {
 public:
  DirectoryWatcher(win32::Handle port, WatchHandler handler)
      : port_(std::move(port)),
        handler_(std::move(handler)),
        thread_([this, name = this_thread_name()] {
          if (!name.empty()) name_this_thread(name);
          read_loop();
        }) {}

  ~DirectoryWatcher() override {
    {
      std::unique_lock lock(mutex_);
      for (auto& folder : folders_) close(*folder);
      idle_.wait(lock, [this] {
        return broken_ || (std::ranges::all_of(folders_, [](auto& f) { return f->idle(); }) &&
                           std::ranges::all_of(retired_, [](auto& f) { return f->idle(); }));
      });
    }
    ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
    thread_.join();
  }

  std::expected<void, std::string> watch(const std::filesystem::path& dir) override {
    win32::Handle handle(::CreateFileW(
        dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle) return last_error_text();
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle.get(), &info)) return last_error_text();
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(os_error_text(ERROR_DIRECTORY));
    }
    auto folder = std::make_unique<Folder>();
    folder->handle = std::move(handle);
    folder->path = dir;
    folder->volume = info.dwVolumeSerialNumber;
    folder->index = (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;

    std::unique_lock lock(mutex_);
    // The same folder again, under this name or another, stays one watch
    // known by its latest name; another folder now under a watched name, or
    // a watched folder that could no longer be read, is watched anew.
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      const bool same = (*it)->volume == folder->volume && (*it)->index == folder->index;
      if (same && (*it)->handle) {
        (*it)->path = dir;
        return {};
      }
      if (same || (*it)->path == dir) {
        retire(lock, it);
        break;
      }
    }
    if (!::CreateIoCompletionPort(folder->handle.get(), port_.get(),
                                  reinterpret_cast<ULONG_PTR>(folder.get()), 0)) {
      return last_error_text();
    }
    if (!read(*folder)) return last_error_text();
    folders_.push_back(std::move(folder));
    return {};
  }

  std::expected<void, std::string> unwatch(const std::filesystem::path& dir) override {
    std::unique_lock lock(mutex_);
    const auto it = std::ranges::find_if(folders_, [&](auto& f) { return f->path == dir; });
    if (it == folders_.end()) return std::unexpected(std::string("not watched"));
    retire(lock, it);
    return {};
  }

 private:
  using Folders = std::vector<std::unique_ptr<Folder>>;

  static std::unexpected<std::string> last_error_text() {
    return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
  }

  // Queues the next read of the folder; with the lock held.
  bool read(Folder& folder) {
    folder.overlapped = OVERLAPPED{};
    if (!::ReadDirectoryChangesW(folder.handle.get(), folder.buffer.get(), kBufferBytes, FALSE,
                                 kFilter, nullptr, &folder.overlapped, nullptr)) {
      return false;
    }
    folder.reading = true;
    return true;
  }

  // Stops the folder's reads; its last completion is still to come.
  static void close(Folder& folder) {
    folder.closing = true;
    // Fails when the read has just completed: its completion is on its way.
    if (folder.reading) ::CancelIoEx(folder.handle.get(), &folder.overlapped);
  }

  // Ends the watch of a folder and, but on the watcher's own thread (when the
  // handler unwatches), waits until the system and the thread are done with
  // it; there the thread frees it later.
  void retire(std::unique_lock<std::mutex>& lock, Folders::iterator it) {
    std::unique_ptr<Folder> folder = std::move(*it);
    folders_.erase(it);
    close(*folder);
    if (std::this_thread::get_id() == thread_.get_id()) {
      retired_.push_back(std::move(folder));
      return;
    }
    idle_.wait(lock, [&] { return broken_ || folder->idle(); });
  }

  void read_loop() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
      if (!overlapped) {
        if (ok && key == kStopKey) return;
        const std::string error = os_error_text(static_cast<int>(::GetLastError()));
        {
          std::lock_guard lock(mutex_);
          broken_ = true;
        }
        idle_.notify_all();
        handler_(std::unexpected(error));
        return;
      }
      complete(*reinterpret_cast<Folder*>(key), bytes, ok ? ERROR_SUCCESS : ::GetLastError());
      std::lock_guard lock(mutex_);
      std::erase_if(retired_, [](auto& f) { return f->idle(); });
    }
  }

  void complete(Folder& folder, DWORD bytes, DWORD error) {
    std::unique_lock lock(mutex_);
    folder.reading = false;
    if (folder.closing) {
      lock.unlock();
      idle_.notify_all();
      return;
    }
    folder.delivering = true;
    const std::filesystem::path dir = folder.path;
    lock.unlock();

    DWORD failed = ERROR_SUCCESS;
    if ((error == ERROR_SUCCESS && bytes == 0) || error == ERROR_NOTIFY_ENUM_DIR) {
      // The system's buffer overflowed and its events are lost. Reported as
      // the Linux watcher reports its queue's overflow, then as a change of
      // the folder itself so that the engine still looks again.
      handler_(std::unexpected(std::string("event queue overflowed")));
      handler_(WatchEvent{WatchEvent::Kind::Modify, dir});
    } else if (error == ERROR_SUCCESS) {
      deliver(folder, bytes, dir);
    } else if (error != ERROR_OPERATION_ABORTED) {
      failed = error;
    }
    // An abort not asked for (the thread that queued the read has ended, on
    // systems that cancel its reads then) is simply read again.

    lock.lock();
    if (!folder.closing && failed == ERROR_SUCCESS && !read(folder)) failed = ::GetLastError();
    const bool report = failed != ERROR_SUCCESS && !folder.closing;
    // A folder that cannot be read is let go of at once: an open handle would
    // hold back its removal. It stays watched, silent, until unwatched.
    if (report) folder.handle.reset();
    lock.unlock();
    // Still delivering: an unwatch waits for this report.
    if (report) {
      handler_(std::unexpected(win32::narrow(dir.native()) + ": " +
                               os_error_text(static_cast<int>(failed))));
    }
    lock.lock();
    folder.delivering = false;
    lock.unlock();
    idle_.notify_all();
  }

  // The records are copied out rather than cast: the last one may be shorter
  // than FILE_NOTIFY_INFORMATION (a name of one letter), and Wine packs them
  // without aligning the next.
  void deliver(const Folder& folder, DWORD bytes, const std::filesystem::path& dir) {
    constexpr DWORD kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const auto* base = reinterpret_cast<const std::byte*>(folder.buffer.get());
    for (DWORD offset = 0; offset + kHeader <= bytes;) {
      DWORD header[3];  // NextEntryOffset, Action, FileNameLength
      std::memcpy(header, base + offset, sizeof header);
      const DWORD length = std::min<DWORD>(header[2], bytes - offset - kHeader);
      std::wstring name(length / sizeof(WCHAR), L'\0');
      std::memcpy(name.data(), base + offset + kHeader, name.size() * sizeof(WCHAR));
      handler_(WatchEvent{kind_of(header[1]), dir / name});
      if (header[0] == 0) break;
      offset += header[0];
    }
  }

  win32::Handle port_;
  WatchHandler handler_;
  std::mutex mutex_;
  std::condition_variable idle_;
  Folders folders_;
  Folders retired_;      // unwatched by the handler, freed by the thread once idle
  bool broken_ = false;  // the port failed and the thread has ended
  std::thread thread_;   // last: starts once everything else is ready
};

}  // namespace

std::expected<std::unique_ptr<Watcher>, std::string> make_watcher(WatchHandler handler) {
  win32::Handle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port) return std::unexpected(os_error_text(static_cast<int>(::GetLastError())));
  try {
    return std::make_unique<DirectoryWatcher>(std::move(port), std::move(handler));
  } catch (const std::system_error& e) {  // the reading thread could not start
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tallowmarch::platform
