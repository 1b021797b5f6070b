// The real program on desktops other than the test panel's: no session bus
// at all, two buses (two logins) on one HOME, and buses without a tray host.
// The session runs with no default bus and two private ones
// (tools/desktop_session.sh --no-bus --buses 2).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/patience.hpp"
#include "support/program_process.hpp"
#include "support/sni_watcher.hpp"
#include "support/x_windows.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::artefacts;
using testing::command_output;
using testing::program_windows;
using testing::ProgramProcess;
using testing::request_close;
using testing::SniWatcher;
using testing::spin_until;
using testing::window_visible;

constexpr const char* kRunning = "Tallowmarch is already running";
constexpr const char* kCloseQuits =
    "no tray host shows the tray icon: closing the window quits Tallowmarch";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "the session has a bus";
    for (const char* name : {"TALLOWMARCH_BUS_1", "TALLOWMARCH_BUS_2"}) {
      const char* address = std::getenv(name);
      ASSERT_NE(address, nullptr) << name;
      addresses_.emplace_back(address);
    }
    home_ = testing::fresh_test_home();
  }
  void TearDown() override {
    watcher_.reset();
    g_clear_object(&bus_);
  }

  // bus: 0 for none, else the private bus of that number.
  std::unique_ptr<ProgramProcess> start(int bus, std::vector<std::string> args,
                                        const std::string& log) {
    std::vector<ProgramProcess::Variable> variables;
    fs::remove(artefacts() / log);
    if (bus > 0) variables.emplace_back("DBUS_SESSION_BUS_ADDRESS", addresses_[bus - 1]);
    auto process = std::make_unique<ProgramProcess>(TEST_PROGRAM, home_, std::move(args),
                                                    artefacts() / log, std::move(variables));
    EXPECT_TRUE(process->started());
    return process;
  }

  // The test's own connection to private bus 1.
  GDBusConnection* bus_one() {
    if (bus_ == nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          addresses_[0].c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    return bus_;
  }

  bool wait_visible(bool visible, std::chrono::milliseconds limit = testing::kPatience) {
    return spin_until([&] { return window_visible() == visible; }, limit);
  }

  fs::path data_folder() const { return home_ / ".local/share" / testing::kAppId; }

  std::vector<std::string> addresses_;
  fs::path home_;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<SniWatcher> watcher_;
};

TEST_F(InstanceTest, WithoutADisplayTheProgramSaysWhy) {
  struct Case {
    std::optional<std::string> display;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt,
       "error while running Tallowmarch: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n"},
      {":4242", "error while running Tallowmarch: cannot open the display :4242\n"},
  };
  for (const Case& c : cases) {
    ProgramProcess program(TEST_PROGRAM, home_, {}, home_ / "no-display.log",
                           {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(program.wait_exit(), 1);
    EXPECT_EQ(program.log(), c.text);
    fs::remove(home_ / "no-display.log");
  }
  EXPECT_FALSE(fs::exists(data_folder()));
}

TEST_F(InstanceTest, WithoutABusOneInstanceRunsAndClosingTheWindowEndsIt) {
  // Shown soon: nothing waits on a credential store behind a bus of its own.
  auto first = start(0, {}, "no-bus-first.log");
  EXPECT_TRUE(wait_visible(true, testing::kPatience)) << first->log();
  EXPECT_TRUE(
      spin_until([&] { return fs::exists(data_folder() / "state.json"); }, testing::kPatience))
      << first->log();

  const auto before = names_in(data_folder());
  auto second = start(0, {}, "no-bus-second.log");
  EXPECT_EQ(second->wait_exit(), 1) << second->log();
  EXPECT_NE(second->log().find(kRunning), std::string::npos) << second->log();
  EXPECT_EQ(names_in(data_folder()), before);
  EXPECT_EQ(program_windows(false).size(), 1u) << "the second launch built a window";

  // No tray at all, so the window cannot go to one: closing it quits.
  const auto windows = program_windows(true);
  ASSERT_FALSE(windows.empty());
  request_close(windows.front());
  EXPECT_EQ(first->wait_exit(), 0) << first->log();
  EXPECT_EQ(count_of(first->log(), kCloseQuits), 1u) << first->log();
  // GLib started no bus of its own (dbus-launch keeps its address there).
  EXPECT_FALSE(fs::exists(home_ / ".dbus")) << command_output({"ls", "-R", home_.string()});

  // The lock went with the process: the next launch runs.
  auto again = start(0, {"--hidden"}, "no-bus-again.log");
  EXPECT_TRUE(wait_visible(true)) << again->log();
  request_close(program_windows(true).front());
  EXPECT_EQ(again->wait_exit(), 0) << again->log();
}

TEST_F(InstanceTest, TwoBusesOnOneHomeRunOneInstance) {
  auto first = start(1, {}, "two-buses-first.log");
  ASSERT_TRUE(wait_visible(true)) << first->log();

  // A login on another bus finds the lock and cannot hand over.
  auto other = start(2, {}, "two-buses-other.log");
  EXPECT_EQ(other->wait_exit(), 1) << other->log();
  EXPECT_NE(other->log().find(kRunning), std::string::npos) << other->log();

  // On the running one's bus the launch hands over as before.
  request_close(program_windows(true).front());  // no tray host: this quits
  EXPECT_EQ(first->wait_exit(), 0) << first->log();
  auto next = start(1, {}, "two-buses-next.log");
  ASSERT_TRUE(wait_visible(true)) << next->log();
  auto handed = start(1, {"--hidden"}, "two-buses-handed.log");
  EXPECT_EQ(handed->wait_exit(), 0) << handed->log();
  EXPECT_EQ(handed->log().find(kRunning), std::string::npos) << handed->log();
  request_close(program_windows(true).front());
  EXPECT_EQ(next->wait_exit(), 0) << next->log();
}

TEST_F(InstanceTest, WithoutATrayHostTheWindowIsNeverHidden) {
  fs::create_directories(data_folder());
  std::ofstream(data_folder() / "state.json") << "{}";
  // An entry that is on, left by a build that has moved since.
  const fs::path entry = home_ / ".config/autostart" / (std::string(testing::kAppId) + ".desktop");
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/gone/tallowmarch --hidden\n";
  // A start at log-in with no host: the window comes up minimised.
  auto program = start(1, {"--hidden"}, "no-host-hidden.log");
  ASSERT_TRUE(wait_visible(true)) << program->log();
  const auto windows = program_windows(true);
  ASSERT_FALSE(windows.empty());
  EXPECT_NE(command_output({"xprop", "-id", std::to_string(windows.front()), "WM_HINTS"})
                .find("Initial state is Iconic"),
            std::string::npos);
  EXPECT_NE(testing::read_text(entry).find(std::string("Exec=") + TEST_PROGRAM + " --hidden"),
            std::string::npos)
      << testing::read_text(entry);
  ASSERT_TRUE(testing::wait_page_loaded(bus_one()));
  ASSERT_TRUE(testing::wait_page_painted(bus_one()));
  testing::screenshot(artefacts() / "no-tray-host-window.png");
  // The page has loaded and run: nothing of the web view's is kept beside
  // the program's own files.
  EXPECT_EQ(names_in(data_folder()), (std::set<std::string>{"instance.lock", "state.json"}));

  // A host appears: closing goes to the tray again; when it goes, the
  // window comes back.
  watcher_ = SniWatcher::start(bus_one());
  ASSERT_NE(watcher_, nullptr);
  ASSERT_TRUE(spin_until([&] { return !watcher_->registered().empty(); }, testing::kPatience))
      << program->log();
  request_close(program_windows(true).front());
  EXPECT_TRUE(wait_visible(false));
  EXPECT_TRUE(program->running());
  watcher_.reset();
  EXPECT_TRUE(wait_visible(true)) << program->log();

  request_close(program_windows(true).front());
  EXPECT_EQ(program->wait_exit(), 0) << program->log();
  EXPECT_EQ(count_of(program->log(), kCloseQuits), 1u) << program->log();
}

}  // namespace
}  // namespace tallowmarch::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
