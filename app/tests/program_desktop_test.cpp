// The real program under a private display and session bus: start-up, the
// single-instance guard, the window, the tray through a watcher of our own,
// and the page's calls through the real bridge in the real web view.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakenet/fakenet.hpp"
#include "support/patience.hpp"
#include "support/program_process.hpp"
#include "support/sni_watcher.hpp"
#include "support/x_windows.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::artefacts;
using testing::kAppId;
using testing::kSeamInterface;
using testing::kSeamPath;
using testing::program_windows;
using testing::ProgramProcess;
using testing::read_text;
using testing::request_close;
using testing::SniWatcher;
using testing::spin_until;
using testing::window_visible;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    watcher_ = SniWatcher::start(bus_);
    ASSERT_NE(watcher_, nullptr);
    home_ = testing::fresh_test_home();
    install_fake_browser();
  }
  void TearDown() override {
    watcher_.reset();
    g_clear_object(&bus_);
  }

  // The desktop's default browser in this HOME writes each address it is
  // given to a file.
  void install_fake_browser() {
    const fs::path script = home_ / "fake-browser";
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened-addresses\"\n");
    fs::permissions(script, fs::perms::owner_all);
    write_text(home_ / ".local/share/applications/fake-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_text(home_ / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
               "x-scheme-handler/https=fake-browser.desktop\n");
  }

  fs::path data_folder() const { return home_ / ".local/share" / kAppId; }
  fs::path autostart_entry() const {
    return home_ / ".config/autostart" / (std::string(kAppId) + ".desktop");
  }

  std::unique_ptr<ProgramProcess> start(std::vector<std::string> args, const std::string& name) {
    auto process =
        std::make_unique<ProgramProcess>(TEST_PROGRAM, home_, std::move(args), artefacts() / name);
    EXPECT_TRUE(process->started());
    return process;
  }

  // The tray item's bus name once the program has registered it.
  std::string tray_item(std::size_t registrations = 1) {
    EXPECT_TRUE(spin_until([&] { return watcher_->registered().size() >= registrations; },
                           testing::kPatience))
        << "the tray item did not register";
    return watcher_->registered().size() >= registrations ? watcher_->registered().back() : "";
  }

  bool wait_visible(bool visible, std::chrono::milliseconds limit = testing::kPatience) {
    return spin_until([&] { return window_visible() == visible; }, limit);
  }

  std::expected<std::string, std::string> run_script(const std::string& body) {
    return testing::run_page_script(bus_, body);
  }
  json page_call(const std::string& command, const json& args = json::object()) {
    return json::parse(testing::page_call_json(bus_, command, args.dump()));
  }
  void wait_page_loaded() {
    ASSERT_TRUE(testing::wait_page_loaded(bus_)) << "the page did not load";
  }

  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<SniWatcher> watcher_;
  fs::path home_;
};

// Asked for its version or its help, the program answers on standard output
// and ends: no window, and nothing written in its HOME (not even the
// autostart entry of a first run).
TEST_F(ProgramTest, VersionAndHelpAnswerAndWriteNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--version"}, "Tallowmarch 0.2.0-beta.1\n"},
      {{"--hidden", "--version"}, "Tallowmarch 0.2.0-beta.1\n"},
      {{"--help"}, "Usage: " + fs::path(TEST_PROGRAM).filename().string() + " [--hidden]\n"},
  };
  const auto listing = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const auto before = listing();
  for (const auto& [arguments, answer] : cases) {
    SCOPED_TRACE(arguments.back());
    std::vector<std::string> argv{TEST_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto ran = test::run({.argv = argv,
                                .env = {{"HOME", home_.string()}},
                                .out = test::Stream::capture(),
                                .err = test::Stream::null()});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->out.starts_with(answer)) << ran->out;
    EXPECT_TRUE(ran->exit.success()) << ran->exit.describe();
    EXPECT_TRUE(program_windows(false).empty());
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(ProgramTest, FirstRunHiddenStartAndSecondLaunch) {
  // A first run shows the window even when started by the autostart entry.
  auto first = start({"--hidden"}, "first-run.log");
  const std::string item = tray_item();
  EXPECT_TRUE(wait_visible(true)) << first->log();
  EXPECT_TRUE(spin_until([&] { return fs::exists(autostart_entry()); }));
  const std::string entry = read_text(autostart_entry());
  EXPECT_NE(entry.find(std::string("Exec=") + TEST_PROGRAM + " --hidden"), std::string::npos)
      << entry;

  // The tooltip starts as the product's name and follows the first pass.
  const auto early = testing::tooltip_title(bus_, item);
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(*early == "Tallowmarch" || *early == "Tallowmarch: not signed in") << *early;
  EXPECT_TRUE(spin_until([&] {
    return testing::tooltip_title(bus_, item) ==
           std::optional<std::string>("Tallowmarch: not signed in");
  }));
  EXPECT_TRUE(spin_until([&] { return fs::exists(data_folder() / "state.json"); }));

  // Closing hides the window; the tray's primary click brings it back.
  auto windows = program_windows(true);
  ASSERT_FALSE(windows.empty());
  request_close(windows.front());
  EXPECT_TRUE(wait_visible(false));
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(testing::activate(bus_, item));
  EXPECT_TRUE(wait_visible(true));

  // A second launch hands over to the running one, which shows its window.
  request_close(program_windows(true).front());
  ASSERT_TRUE(wait_visible(false));
  auto second = start({"--hidden"}, "second-launch.log");
  EXPECT_EQ(second->wait_exit(), 0) << second->log();
  EXPECT_TRUE(wait_visible(true));

  EXPECT_TRUE(testing::click_menu_entry(bus_, item, "Sync now"));
  EXPECT_TRUE(testing::click_menu_entry(bus_, item, "Quit"));
  EXPECT_EQ(first->wait_exit(), 0) << first->log();

  // From now on a start by the autostart entry stays in the tray.
  auto later = start({"--hidden"}, "hidden-start.log");
  const std::string later_item = tray_item(2);
  EXPECT_FALSE(wait_visible(true, 2s));
  EXPECT_TRUE(testing::click_menu_entry(bus_, later_item, "Open Tallowmarch"));
  EXPECT_TRUE(wait_visible(true));
  EXPECT_TRUE(testing::click_menu_entry(bus_, later_item, "Quit"));
  EXPECT_EQ(later->wait_exit(), 0) << later->log();
}

// The names the test program gives on its way out for the threads still
// there once run has returned.
std::vector<std::string> threads_after_run(const std::string& log) {
  constexpr std::string_view kLine = "threads after run:";
  const auto at = log.find(kLine);
  if (at == std::string::npos) return {};
  std::istringstream names(log.substr(at + kLine.size(), log.find('\n', at) - at - kLine.size()));
  std::vector<std::string> out;
  for (std::string name; names >> name;) out.push_back(name);
  return out;
}

// Quit while the update worker waits on a manifest that does not come: the
// check gives up, the engine ends, nothing of the program's own is left
// running, and state.json is whole.
TEST_F(ProgramTest, QuitWithACheckInFlightEndsInTimeAndLeavesNoWorker) {
  auto net = fakenet::FakeNetwork::listen_on(0);
  ASSERT_TRUE(net.has_value()) << net.error();
  (*net)->set_delay(fakenet::Endpoint::Manifest, std::chrono::minutes(10));
  ProgramProcess program(TEST_PROGRAM, home_, {}, artefacts() / "quit-in-flight.log",
                         {{"TALLOWMARCH_TEST_UPDATE_ENDPOINT", (*net)->manifest_url()},
                          {"TALLOWMARCH_TEST_UPDATE_PUBKEY", "not read before a download"},
                          {"TALLOWMARCH_TEST_REPORT_THREADS", "1"}});
  ASSERT_TRUE(program.started());
  const std::string item = tray_item();
  ASSERT_TRUE((*net)->wait_for_requests("/app/latest.json", 1, testing::kPatience))
      << program.log();

  EXPECT_TRUE(testing::click_menu_entry(bus_, item, "Quit"));
  // Well inside the manifest's own 30 s limit, which alone would end the check.
  EXPECT_EQ(program.wait_exit(15s), 0) << program.log();
  const auto threads = threads_after_run(program.log());
  ASSERT_FALSE(threads.empty()) << program.log();
  for (const char* own : {"sync", "updates", "install"}) {
    EXPECT_EQ(std::count(threads.begin(), threads.end(), own), 0) << own << ": " << program.log();
  }
  EXPECT_TRUE(json::accept(read_text(data_folder() / "state.json")));
}

TEST_F(ProgramTest, PageReachesTheCommandsThroughTheRealBridge) {
  auto net = fakenet::FakeNetwork::listen_on(0);
  ASSERT_TRUE(net.has_value()) << net.error();
  fakenet::DeviceSettings device;
  device.page_on_localhost = true;
  (*net)->set_device(device);
  write_text(data_folder() / "state.json", json{{"settings",
                                                 {{"site_url", (*net)->base_url()},
                                                  {"ingest_url", (*net)->base_url()},
                                                  {"prices_url", (*net)->prices_url()}}}}
                                               .dump(2));

  auto program = start({}, "page-bridge.log");
  const std::string item = tray_item();
  ASSERT_TRUE(wait_visible(true)) << program->log();
  wait_page_loaded();

  // The page hears every "status" event the program sends.
  ASSERT_TRUE(run_script(R"(
    window.__seenStatus = [];
    const deliver = window.__tallowmarchEvent;
    window.__tallowmarchEvent = (name, payload) => {
      if (name === 'status') window.__seenStatus.push(JSON.parse(payload));
      deliver(name, payload);
    };
    return true;)"));

  const json status = page_call("status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();

  if (!status["ok"].is_null()) {
    EXPECT_TRUE(status["ok"].contains("signing_in"));
  }

  struct Case {
    std::string command;
    json args;
    json expected;  // {"ok": ...} or {"error": ...}
  };
  // The test program is built without an update key.
  const std::string refusal =
      "This build of Tallowmarch has no update key, so it neither checks for nor accepts updates";
  for (const Case& c : std::vector<Case>{
           {"sync_now", json::object(), {{"ok", nullptr}}},
           {"add_path", {{"path", "/games/extra"}}, {{"ok", nullptr}}},
           {"remove_path", {{"path", "/games/other"}}, {{"ok", nullptr}}},
           {"set_share", {{"share", false}}, {{"ok", nullptr}}},
           {"set_staging", {{"staging", true}}, {{"ok", nullptr}}},
           {"set_auto_update", {{"autoUpdate", false}}, {{"ok", nullptr}}},
           {"autostart", json::object(), {{"ok", false}}},
           {"set_autostart", {{"enabled", true}}, {{"ok", nullptr}}},
           {"autostart", json::object(), {{"ok", true}}},
           {"update_ready", json::object(), {{"ok", nullptr}}},
           {"check_update", json::object(), {{"error", "Couldn't check for updates: " + refusal}}},
           {"install_update", json::object(), {{"error", "No update is ready"}}},
           {"sign_in", json::object(), {{"ok", nullptr}}},
           {"sign_out", json::object(), {{"ok", nullptr}}},
           {"Sync_now", json::object(), {{"error", "command Sync_now not found"}}},
           {"app.version", json::object(), {{"ok", "0.2.0-beta.1"}}},
           {"window.show", json::object(), {{"error", "window.show not allowed"}}},
       }) {
    EXPECT_EQ(page_call(c.command, c.args), c.expected) << c.command;
  }
  // A mistyped argument is refused before anything reaches the worker.
  const json mistyped = page_call("set_share", {{"share", "true"}});
  EXPECT_TRUE(mistyped.contains("error")) << mistyped.dump();
  EXPECT_TRUE(fs::exists(autostart_entry()));

  // The sign-in page went to the browser; the settings came back in a Status.
  EXPECT_TRUE(spin_until([&] { return !read_text(home_ / "opened-addresses").empty(); }));
  EXPECT_EQ(read_text(home_ / "opened-addresses"),
            "http://localhost:" + (*net)->base_url().substr((*net)->base_url().rfind(':') + 1) +
                "/device?user_code=ABCD-0001\n");
  EXPECT_TRUE(spin_until(
      [&] {
        auto seen = run_script(
            "return window.__seenStatus.some(s => s.share === false && "
            "s.paths.includes('/games/extra'));");
        return seen && *seen == "true";
      },
      testing::kPatience))
      << run_script("return JSON.stringify(window.__seenStatus.map(s => [s.share, s.paths]));")
             .value_or("?")
      << program->log();

  // The served policy keeps inline scripts out.
  EXPECT_EQ(run_script(R"(
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);
    await new Promise(resolve => setTimeout(resolve, 200));
    return window.__inlineRan === true;)"),
            (std::expected<std::string, std::string>("false")));

  // The page draws the latest Status in the window.
  EXPECT_TRUE(spin_until(
      [&] {
        auto text =
            run_script("return document.querySelector('#app .content')?.textContent ?? '';");
        return text &&
               text->find("Sign in to share scans and get network prices.") != std::string::npos &&
               text->find("/games/extra") != std::string::npos;
      },
      testing::kPatience))
      << run_script("return document.body.innerHTML;").value_or("?");
  // Drawn into the window as well.
  EXPECT_TRUE(testing::wait_page_painted(bus_));
  testing::screenshot(artefacts() / "program-window.png");
  EXPECT_TRUE(testing::click_menu_entry(bus_, item, "Quit"));
  EXPECT_EQ(program->wait_exit(), 0) << program->log();
}

}  // namespace
}  // namespace tallowmarch::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
