// The tray item of a ready update, as a tray host sees it over dbusmenu.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk/event_loop.hpp"
#include "gtk/sni_tray.hpp"
#include "gtk/tray_icon.hpp"
#include "shell/program.hpp"
#include "support/sni_watcher.hpp"
#include "update/updates.hpp"

namespace tallowmarch::app {
namespace {

using testing::menu_labels;
using testing::SniWatcher;
using testing::spin_until;

// The parts of the shell the update item needs, over a real tray on this
// thread's main context.
class TrayShell final : public Shell {
 public:
  // Set by the test after construction; the insert and remove overrides dereference it, so they
  // must not be called before it is assigned.
  std::unique_ptr<SniTray> tray;
  std::vector<std::string> args{"tallowmarch"};

  void show_main_window() override {}
  void hide_main_window() override {}
  std::expected<void, std::string> build_tray(TraySpec) override { return {}; }
  bool set_tray_tooltip(std::string_view, std::string) override { return true; }
  void insert_tray_item(std::size_t position, TrayMenuItem item) override {
    tray->insert_item(position, std::move(item));
  }
  void remove_tray_item(std::string_view id) override { tray->remove_items(std::string(id)); }
  void emit(std::string_view, std::string) override {}
  // post hands the task to on_event_loop instead of running it, so an item queued from another
  // thread lands in the tray only once the loop runs.
  void post(std::function<void()> task) override { on_event_loop(std::move(task)); }
  // Any call fails the test, because nothing on the update path is expected to schedule a timer.
  void repeat(std::chrono::milliseconds, std::function<bool()>) override {
    ADD_FAILURE() << "nothing here sets a timer";
  }
  void exit(int) override {}
  bool release_single_instance() override { return false; }
  std::optional<int> single_instance_holder() override { return std::nullopt; }
  bool reclaim_single_instance() override { return false; }
  const std::vector<std::string>& arguments() const override { return args; }
};

// Update service that counts install requests and answers each with an error. check_and_download
// reports a default-constructed info at once.
class RecordingUpdates final : public UpdateService {
 public:
  // Atomic so the test can poll the count while a click handler increments it.
  std::atomic<int> installs = 0;
  UpdateInfoJson ready_update_info() override { return std::nullopt; }
  void check_and_download(
      std::function<void(std::expected<UpdateInfoJson, std::string>)> done) override {
    done(UpdateInfoJson());
  }
  void install_update(std::function<void(std::expected<void, std::string>)> done) override {
    ++installs;
    done(std::unexpected(std::string("No update is ready")));
  }
};

TEST(UpdateTray, TheUpdateItemComesFirstAndAClickInstalls) {
  // Two session connections: the tray exports on one, while the watcher, menu reads and clicks use
  // the other. The menu is therefore seen as a separate client would see it.
  GDBusConnection* tray_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* peer = testing::new_session_connection();
  ASSERT_NE(tray_bus, nullptr);
  ASSERT_NE(peer, nullptr);
  auto watcher = SniWatcher::start(peer);
  ASSERT_NE(watcher, nullptr);

  Program program;
  auto updates = std::make_shared<RecordingUpdates>();
  program.updates = updates;
  TrayShell shell;
  // Every clicked menu id goes to on_tray_menu_event with this program and shell, which is how the
  // click below reaches RecordingUpdates.
  auto tray = SniTray::create(
      tray_bus, TraySpec{"main", tray_icon_png(), "Tallowmarch", tray_menu_items()},
      {[&](const std::string& id) { on_tray_menu_event(program, shell, id); }, nullptr, nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  shell.tray = std::move(*tray);
  // Waits until the tray has registered with the watcher; the most recent registration names the
  // service whose menu is read.
  ASSERT_TRUE(spin_until([&] { return !watcher->registered().empty(); }));
  const std::string service = watcher->registered().back();

  // A check ends on a thread of its own; the item reaches the menu through
  // the event loop.
  std::thread([&] { add_update_menu_item(shell, UpdateInfo{"0.3.0", std::nullopt}); }).join();
  // The update entry must come before the three fixed entries.
  const std::vector<std::string> expected = {"Restart to update to 0.3.0", "Open Tallowmarch",
                                             "Sync now", "Quit"};
  EXPECT_TRUE(spin_until([&] { return menu_labels(peer, service) == expected; }))
      << ::testing::PrintToString(menu_labels(peer, service));

  ASSERT_TRUE(testing::click_menu_entry(peer, service, "Restart to update to 0.3.0"));
  // The click reaches the service through the bus and the loop, so the count is polled rather than
  // read once.
  EXPECT_TRUE(spin_until([&] { return updates->installs == 1; }));

  // A failed install takes the item away; the next download brings one back,
  // naming the version held, and never a second one.
  remove_update_menu_item(shell);
  const std::vector<std::string> plain = {"Open Tallowmarch", "Sync now", "Quit"};
  EXPECT_TRUE(spin_until([&] { return menu_labels(peer, service) == plain; }))
      << ::testing::PrintToString(menu_labels(peer, service));
  // Two adds in a row must leave a single update entry, labelled with the later version.
  add_update_menu_item(shell, UpdateInfo{"0.3.0", std::nullopt});
  add_update_menu_item(shell, UpdateInfo{"0.3.1", std::nullopt});
  const std::vector<std::string> newest = {"Restart to update to 0.3.1", "Open Tallowmarch",
                                           "Sync now", "Quit"};
  EXPECT_TRUE(spin_until([&] { return menu_labels(peer, service) == newest; }))
      << ::testing::PrintToString(menu_labels(peer, service));

  // The tray goes before the watcher. A 50 ms spin whose condition never holds then just runs the
  // loop, so queued bus messages are handled before both connections are released.
  shell.tray.reset();
  watcher.reset();
  spin_until([] { return false; }, std::chrono::milliseconds(50));
  g_clear_object(&peer);
  g_clear_object(&tray_bus);
}

}  // namespace
}  // namespace tallowmarch::app
