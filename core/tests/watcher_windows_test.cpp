// The Windows watcher on real folders: what reaches its handler, and when
// nothing may.

#include <gtest/gtest.h>

#include <tallowmarch/channel.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"
#include "platform/watcher.hpp"
#include "platform/win32.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::platform::WatchEvent;
using tw::platform::WatchResult;
using tw::test::TempDir;
using Kind = WatchEvent::Kind;

namespace {

// A watcher whose reports land in a channel, read by the test.
class Watched {
 public:
  Watched() {
    auto [tx, rx] = tw::sync::channel<WatchResult>();
    rx_.emplace(std::move(rx));
    auto made = tw::platform::make_watcher([tx](const WatchResult& r) { tx.send(r); });
    EXPECT_TRUE(made) << made.error();
    if (made) watcher = std::move(*made);
  }

  // The reports until one for `path` of `kind` (included), or nullopt when
  // none comes in time; generous, since only a failing test waits long.
  std::optional<std::vector<WatchResult>> until(Kind kind, const fs::path& path) {
    std::vector<WatchResult> seen;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (auto r = rx_->recv_until(limit)) {
      seen.push_back(*r);
      if (*r && (*r)->kind == kind && (*r)->path == path) return seen;
    }
    return std::nullopt;
  }

  // The reports arriving until none has come for `quiet`.
  std::vector<WatchResult> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<WatchResult> seen;
    while (auto r = rx_->recv_until(std::chrono::steady_clock::now() + quiet)) seen.push_back(*r);
    return seen;
  }

 private:
  std::optional<tw::sync::Receiver<WatchResult>> rx_;

 public:
  std::unique_ptr<tw::platform::Watcher> watcher;
};

bool mentions(const std::vector<WatchResult>& seen, const fs::path& path) {
  return std::ranges::any_of(seen, [&](const WatchResult& r) { return r && r->path == path; });
}

}  // namespace

TEST(DirectoryWatcher, ReportsCreationWritesMovesInAndRemovals) {
  TempDir dir;
  TempDir elsewhere;
  Watched w;
  ASSERT_TRUE(w.watcher);
  ASSERT_TRUE(w.watcher->watch(dir.path()));

  tw::test::write_file(dir / "Tallowmarch.lua", "x = 1");
  ASSERT_TRUE(w.until(Kind::Create, dir / "Tallowmarch.lua"));
  ASSERT_TRUE(w.until(Kind::Modify, dir / "Tallowmarch.lua"));

  // A name of one letter makes a record shorter than FILE_NOTIFY_INFORMATION.
  tw::test::write_file(dir / "a", "x");
  ASSERT_TRUE(w.until(Kind::Create, dir / "a"));
  ASSERT_TRUE(w.until(Kind::Modify, dir / "a"));
  ASSERT_TRUE(::MoveFileExW((dir / "a").c_str(), (dir / "b").c_str(), 0));
  ASSERT_TRUE(w.until(Kind::Remove, dir / "a"));
  ASSERT_TRUE(w.until(Kind::Create, dir / "b"));

  tw::test::write_file(elsewhere / "moved.lua", "y = 2");
  ASSERT_TRUE(::MoveFileExW((elsewhere / "moved.lua").c_str(), (dir / "moved.lua").c_str(), 0));
  ASSERT_TRUE(w.until(Kind::Create, dir / "moved.lua"));

  fs::remove(dir / "Tallowmarch.lua");
  ASSERT_TRUE(w.until(Kind::Remove, dir / "Tallowmarch.lua"));

  ASSERT_TRUE(::MoveFileExW((dir / "moved.lua").c_str(), (elsewhere / "back.lua").c_str(), 0));
  ASSERT_TRUE(w.until(Kind::Remove, dir / "moved.lua"));
}

TEST(DirectoryWatcher, IsNotRecursiveAndFallsSilentOnceUnwatched) {
  TempDir dir;
  Watched w;
  ASSERT_TRUE(w.watcher);
  ASSERT_TRUE(w.watcher->watch(dir.path()));

  fs::create_directory(dir / "sub");
  ASSERT_TRUE(w.until(Kind::Create, dir / "sub"));
  tw::test::write_file(dir / "sub" / "inner.lua", "z");
  // The subfolder itself may be reported as modified; the file in it never.
  EXPECT_FALSE(mentions(w.drain(), dir / "sub" / "inner.lua"));

  ASSERT_TRUE(w.watcher->unwatch(dir.path()));
  tw::test::write_file(dir / "after.lua", "z");
  EXPECT_TRUE(w.drain().empty());
  EXPECT_FALSE(w.watcher->unwatch(dir.path()));
}

// The same folder under the same name or, names being case-blind, another is
// one watch, known by the name it was last watched under.
TEST(DirectoryWatcher, WatchingAFolderAgainReportsOnceAndOneUnwatchEndsIt) {
  TempDir dir;
  std::wstring upper = dir.path().filename().native();
  std::ranges::transform(upper, upper.begin(), ::towupper);
  const fs::path renamed = dir.path().parent_path() / upper;
  ASSERT_NE(renamed, dir.path());
  Watched w;
  ASSERT_TRUE(w.watcher);
  ASSERT_TRUE(w.watcher->watch(dir.path()));
  ASSERT_TRUE(w.watcher->watch(dir.path()));
  ASSERT_TRUE(w.watcher->watch(renamed));

  fs::create_directory(dir / "once");
  auto seen = w.until(Kind::Create, renamed / "once");
  ASSERT_TRUE(seen);
  for (const auto& r : w.drain()) seen->push_back(r);
  EXPECT_EQ(std::ranges::count_if(*seen, [](auto& r) { return r && r->path.filename() == "once"; }),
            1);

  EXPECT_FALSE(w.watcher->unwatch(dir.path()));
  ASSERT_TRUE(w.watcher->unwatch(renamed));
  fs::create_directory(dir / "after");
  EXPECT_TRUE(w.drain().empty());
}

TEST(DirectoryWatcher, FolderNamesBeyondAsciiAreKeptAsTheSystemGivesThem) {
  TempDir root;
  const fs::path dir = root.path() / fs::path(L"Sauvegard\u00e9 \u4e16\u754c \U0001F600");
  fs::create_directory(dir);
  Watched w;
  ASSERT_TRUE(w.watcher);
  ASSERT_TRUE(w.watcher->watch(dir));

  const fs::path file = dir / fs::path(L"\u00c6ther.lua");
  tw::test::write_file(file, "x");
  ASSERT_TRUE(w.until(Kind::Create, file));
}

// While the handler is busy the system keeps the folder's changes in a buffer
// of the read's size; more than fit are lost, and the engine must still hear
// that something changed.
TEST(DirectoryWatcher, LostEventsAreReportedAndStillCountAsAChange) {
  TempDir dir;
  std::latch flooded(1);
  std::atomic<bool> first = true;
  auto [tx, rx] = tw::sync::channel<WatchResult>();
  auto made = tw::platform::make_watcher([&, tx](const WatchResult& r) {
    if (first.exchange(false)) flooded.wait();
    tx.send(r);
  });
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE((*made)->watch(dir.path()));
  tw::test::write_file(dir / "first", "x");
  // Each record holds the name: 1000 long ones are far more than 64 KiB.
  const std::string name(120, 'n');
  for (int i = 0; i < 1000; ++i) tw::test::write_file(dir / (name + std::to_string(i)), "x");
  flooded.count_down();

  std::vector<WatchResult> seen;
  while (auto r = rx.recv_until(std::chrono::steady_clock::now() + 2s)) {
    seen.push_back(*r);
    if (*r && (*r)->path == dir.path()) break;
  }
  const auto lost = std::ranges::find_if(
      seen, [](const WatchResult& r) { return !r && r.error() == "event queue overflowed"; });
  ASSERT_NE(lost, seen.end());
  ASSERT_NE(lost + 1, seen.end());
  ASSERT_TRUE(lost[1]);
  EXPECT_EQ(lost[1]->kind, Kind::Modify);
  EXPECT_EQ(lost[1]->path, dir.path());
}

// Files keep coming while the watcher goes: its destructor must wait for the
// reads it cancels, and nothing may reach the handler once it has returned.
TEST(DirectoryWatcher, DestroyedWhileEventsArriveIsClean) {
  TempDir dir;
  std::atomic<bool> gone = false;
  std::atomic<int> late = 0;
  std::atomic<int> reports = 0;
  auto made = tw::platform::make_watcher([&](const WatchResult&) {
    if (gone) ++late;
    ++reports;
  });
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE((*made)->watch(dir.path()));

  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) tw::test::write_file(dir / ("f" + std::to_string(i % 50)), "x");
  });
  while (reports < 20) std::this_thread::sleep_for(1ms);
  made->reset();
  gone = true;
  std::this_thread::sleep_for(100ms);
  stop = true;
  writer.join();
  EXPECT_EQ(late, 0);
}

// In the import library though not in every set of headers.
extern "C" HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);

// As on Linux, where a thread starts with its creator's name.
TEST(DirectoryWatcher, ItsThreadHasTheNameOfTheThreadThatMadeIt) {
  TempDir dir;
  tw::platform::name_this_thread("sync");
  auto [tx, rx] = tw::sync::channel<std::wstring>();
  auto made = tw::platform::make_watcher([tx](const WatchResult&) {
    PWSTR name = nullptr;
    if (SUCCEEDED(GetThreadDescription(::GetCurrentThread(), &name))) {
      tx.send(name);
      ::LocalFree(name);
    }
  });
  tw::platform::name_this_thread("");
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE((*made)->watch(dir.path()));
  tw::test::write_file(dir / "a.lua", "x");
  auto name = rx.recv_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, L"sync");
}

// A handler that unwatches from the watcher's own thread may not wait for
// itself.
TEST(DirectoryWatcher, HandlerMayUnwatchItsOwnFolder) {
  TempDir dir;
  std::unique_ptr<tw::platform::Watcher> watcher;
  auto [tx, rx] = tw::sync::channel<WatchResult>();
  auto made = tw::platform::make_watcher([&, tx](const WatchResult& r) {
    tx.send(r);
    (void)watcher->unwatch(dir.path());
  });
  ASSERT_TRUE(made) << made.error();
  watcher = std::move(*made);
  ASSERT_TRUE(watcher->watch(dir.path()));
  tw::test::write_file(dir / "a.lua", "x");
  ASSERT_TRUE(rx.recv_until(std::chrono::steady_clock::now() + 5s));
  tw::test::write_file(dir / "b.lua", "x");
  while (rx.recv_until(std::chrono::steady_clock::now() + 300ms)) {
  }
  EXPECT_FALSE(watcher->unwatch(dir.path()));
  watcher.reset();
}
