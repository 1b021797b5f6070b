// The platform's watcher and the handler the engine gives it, on real folders.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "platform/error_text.hpp"
#include "sync/loop.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;
using namespace std::chrono_literals;
using tw::platform::WatchEvent;
using tw::test::TempDir;

// inotify's own sequence of events: Windows reports one write as several
// modifications. watcher_windows_test.cpp has the Windows watcher's tests.
#if !defined(_WIN32)
namespace {

struct Events {
  tw::sync::Sender<WatchEvent> tx;
  tw::sync::Receiver<WatchEvent> rx;
};

// Waits for the next event; generous, since only a failing test waits long.
std::optional<WatchEvent> next(tw::sync::Receiver<WatchEvent>& rx,
                               std::chrono::milliseconds limit = 5s) {
  auto e = rx.recv_until(std::chrono::steady_clock::now() + limit);
  if (!e) return std::nullopt;
  return *e;
}

}  // namespace

TEST(InotifyWatcher, ReportsCreationWritesMovesAndRemovals) {
  TempDir dir;
  auto [tx, rx] = tw::sync::channel<WatchEvent>();
  auto watcher = tw::platform::make_watcher([tx](const tw::platform::WatchResult& r) {
    if (r) tx.send(*r);
  });
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(dir.path()));

  tw::test::write_file(dir / "Tallowmarch.lua", "x = 1");
  auto created = next(rx);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->kind, WatchEvent::Kind::Create);
  EXPECT_EQ(created->path, dir / "Tallowmarch.lua");
  auto written = next(rx);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->kind, WatchEvent::Kind::Modify);

  // The game writes a new file and moves it over the old one.
  tw::test::write_file(dir.path().parent_path() / (dir.path().filename().string() + ".tmp"), "y");
  std::filesystem::rename(dir.path().parent_path() / (dir.path().filename().string() + ".tmp"),
                          dir / "Tallowmarch.lua");
  auto moved = next(rx);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, WatchEvent::Kind::Create);

  std::filesystem::remove(dir / "Tallowmarch.lua");
  auto removed = next(rx);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->kind, WatchEvent::Kind::Remove);

  // Not recursive: a file in a subfolder is not seen (only the folder's creation).
  std::filesystem::create_directory(dir / "sub");
  ASSERT_TRUE(next(rx));  // the subfolder itself
  tw::test::write_file(dir / "sub" / "f", "z");
  EXPECT_FALSE(next(rx, 200ms));

  // Unwatched: silence.
  ASSERT_TRUE((*watcher)->unwatch(dir.path()));
  tw::test::write_file(dir / "after", "z");
  EXPECT_FALSE(next(rx, 200ms));
}

#endif

TEST(Watcher, MissingFolderOrAFileCannotBeWatched) {
#if defined(_WIN32)
  constexpr int kMissing = 2;       // ERROR_FILE_NOT_FOUND
  constexpr int kNotAFolder = 267;  // ERROR_DIRECTORY
#else
  constexpr int kMissing = ENOENT;
  constexpr int kNotAFolder = ENOTDIR;
#endif
  TempDir dir;
  tw::test::write_file(dir / "file.lua", "x");
  auto watcher = tw::platform::make_watcher([](const tw::platform::WatchResult&) {});
  ASSERT_TRUE(watcher);
  auto missing = (*watcher)->watch(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), tw::platform::os_error_text(kMissing));
  auto file = (*watcher)->watch(dir / "file.lua");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), tw::platform::os_error_text(kNotAFolder));
  EXPECT_FALSE((*watcher)->unwatch(dir / "missing"));
}

TEST(WatchHandler, OnlyCreationAndModificationAskForAPass) {
  auto [tx, rx] = tw::sync::channel<tw::Command>();
  using K = WatchEvent::Kind;
  tw::sync::on_watch_event(tx, WatchEvent{K::Create, "/a"});
  tw::sync::on_watch_event(tx, WatchEvent{K::Modify, "/a"});
  tw::sync::on_watch_event(tx, WatchEvent{K::Remove, "/a"});
  tw::sync::on_watch_event(tx, WatchEvent{K::Other, "/a"});
  tw::sync::on_watch_event(tx, std::unexpected(std::string("overflow")));
  int changes = 0;
  while (auto c = rx.try_recv()) {
    EXPECT_TRUE(std::holds_alternative<tw::Command::FileChanged>(c->message));
    ++changes;
  }
  EXPECT_EQ(changes, 2);
}

TEST(WatchHandler, SendAfterTheWorkerIsGoneIsIgnored) {
  auto [tx, rx] = tw::sync::channel<tw::Command>();
  { auto gone = std::move(rx); }
  tw::sync::on_watch_event(tx, WatchEvent{WatchEvent::Kind::Create, "/a"});
  EXPECT_FALSE(tx.send(tw::Command{tw::Command::SyncNow{}}));
}
