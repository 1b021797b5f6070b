// The installer in the real program: the running build replaces its own
// executable, hands the single-instance name over to the new build it starts
// and ends; a folder it cannot write keeps it as it is.
#include <elf.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glib.h>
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
using testing::ProgramProcess;
using testing::read_text;
using testing::spin_until;

std::vector<std::string> command_line(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// Runs a tool with its output dropped; whether it succeeded.
bool quietly(std::vector<std::string> argv,
             std::map<std::string, std::optional<std::string>> env = {}) {
  auto ran = test::run({.argv = std::move(argv),
                        .env = std::move(env),
                        .out = test::Stream::null(),
                        .err = test::Stream::null()});
  return ran && ran->exit.success();
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new build is the child of the old one, which ends: it becomes ours.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    watcher_ = testing::SniWatcher::start(bus_);
    ASSERT_NE(watcher_, nullptr);
    home_ = testing::fresh_test_home();
    folder_ = home_ / "install";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    ::unsetenv("TALLOWMARCH_TEST_UPDATE_ENDPOINT");
    ::unsetenv("TALLOWMARCH_TEST_UPDATE_PUBKEY");
    processes_.clear();
    watcher_.reset();
    g_clear_object(&bus_);
  }

  fs::path executable() const { return folder_ / "tallowmarch"; }

  void copy_program() {
    fs::copy_file(TEST_PROGRAM, executable(), fs::copy_options::overwrite_existing);
    fs::permissions(executable(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  }

  ProgramProcess& start(std::vector<std::string> args, const std::string& log) {
    processes_.push_back(std::make_unique<ProgramProcess>(executable(), home_, std::move(args),
                                                          testing::artefacts() / log));
    EXPECT_TRUE(processes_.back()->started());
    return *processes_.back();
  }

  // The pid of the process owning the single-instance name, once one does
  // and it is not `other`.
  std::optional<pid_t> name_owner(pid_t other = 0) {
    std::optional<pid_t> owner;
    spin_until(
        [&] {
          GVariant* reply = testing::call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                          g_variant_new("(s)", testing::kAppId));
          if (reply == nullptr) return false;
          guint32 pid = 0;
          g_variant_get(reply, "(u)", &pid);
          g_variant_unref(reply);
          if (static_cast<pid_t>(pid) == other) return false;
          owner = static_cast<pid_t>(pid);
          return true;
        },
        testing::kPatience);
    return owner;
  }

  // The seam is there once the program has its window; it answers under the
  // single-instance name.
  bool seam_answers() {
    return spin_until(
        [&] {
          GVariant* reply =
              testing::call(bus_, testing::kAppId, testing::kSeamPath,
                            "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
          if (reply == nullptr) return false;
          const gchar* xml = nullptr;
          g_variant_get(reply, "(&s)", &xml);
          const bool found = std::string(xml).find("InstallPackage") != std::string::npos;
          g_variant_unref(reply);
          return found;
        },
        testing::kPatience);
  }

  // Asks the running program to install the package file; the refusal's
  // text, or nothing when no reply came (the program ended).
  std::optional<std::string> install(const fs::path& package) {
    struct Pending {
      bool done = false;
      std::optional<std::string> refusal;
    } pending;
    g_dbus_connection_call(
        bus_, testing::kAppId, testing::kSeamPath, testing::kSeamInterface, "InstallPackage",
        g_variant_new("(s)", package.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 15000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& p = *static_cast<Pending*>(data);
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          if (error != nullptr) {
            gchar* name = g_dbus_error_get_remote_error(error);
            if (g_strcmp0(name, "app.tallowmarch.Tallowmarch.TestSeam.InstallFailed") == 0) {
              g_dbus_error_strip_remote_error(error);
              p.refusal = error->message;
            }
            g_free(name);
            g_error_free(error);
          }
          p.done = true;
        },
        &pending);
    spin_until([&] { return pending.done; }, testing::kPatience);
    return pending.refusal;
  }

  // Signs `build` as release `version` with a throwaway key, puts the release
  // on `net` (the package with its last byte changed when `tampered`), and
  // points the next started program at it.
  void publish(fakenet::FakeNetwork& net, const fs::path& build, const std::string& version,
               bool tampered = false) {
    fs::permissions(build, fs::perms::owner_all, fs::perm_options::add);
    const fs::path keys = home_ / "keys";
    fs::create_directories(keys);
    ASSERT_TRUE(quietly(
        {"minisign", "-G", "-W", "-p", (keys / "pub").string(), "-s", (keys / "sec").string()}));
    const fs::path out = home_ / "release";
    const std::string base = net.package_url("");
    ASSERT_TRUE(quietly({RELEASE_SCRIPT, build.string(), (keys / "sec").string(), version, base,
                         out.string(), "--notes", "Faster scans."},
                        {{"TALLOWMARCH_TEST_VERSION", version}}));
    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      if (name == "latest.json") {
        net.set_manifest(read_text(entry.path()));
      } else if (!name.ends_with(".minisig")) {
        std::string package = read_text(entry.path());
        if (tampered) package.back() ^= 1;
        net.set_package(name, package, fakenet::PackageDelivery::Chunked);
        package_path_ = net.package_url(name).substr(net.base_url().size());
      }
    }
    const std::string pub = read_text(keys / "pub");
    gchar* key = g_base64_encode(reinterpret_cast<const guchar*>(pub.data()), pub.size());
    ::setenv("TALLOWMARCH_TEST_UPDATE_ENDPOINT", net.manifest_url().c_str(), 1);
    ::setenv("TALLOWMARCH_TEST_UPDATE_PUBKEY", key, 1);
    g_free(key);
  }

  // Quits the program through the newest tray item.
  void quit(ProgramProcess& process, std::size_t registrations) {
    ASSERT_TRUE(spin_until([&] { return watcher_->registered().size() >= registrations; },
                           testing::kPatience));
    EXPECT_TRUE(testing::click_menu_entry(bus_, watcher_->registered().back(), "Quit"));
    EXPECT_EQ(process.wait_exit(), 0);
  }

  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<testing::SniWatcher> watcher_;
  fs::path home_;
  fs::path folder_;
  std::string package_path_;  // the package's path on the update host
  std::vector<std::unique_ptr<ProgramProcess>> processes_;
};

TEST_F(SelfUpdateTest, TheNewBuildTakesOverTheRunningInstance) {
  copy_program();
  const std::vector<std::string> args{"--hidden", "kept-as-given"};
  ProgramProcess& old_build = start(args, "self-update-old.log");
  ASSERT_EQ(name_owner(), old_build.pid());
  ASSERT_TRUE(seam_answers());

  // A different build: the same program with a tail after its ELF image.
  const std::string package = read_text(TEST_PROGRAM) + "\nnew build\n";
  std::ofstream(home_ / "package", std::ios::binary) << package;

  EXPECT_EQ(install(home_ / "package"), std::nullopt);
  ASSERT_EQ(old_build.wait_exit(), 0) << old_build.log();
  EXPECT_EQ(read_text(executable()), package);
  std::vector<std::string> folder_entries;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    folder_entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(folder_entries, std::vector<std::string>{"tallowmarch"});

  const std::optional<pid_t> new_pid = name_owner(old_build.pid());
  ASSERT_TRUE(new_pid.has_value());
  processes_.push_back(std::make_unique<ProgramProcess>(*new_pid));
  ProgramProcess& new_build = *processes_.back();
  std::vector<std::string> expected{executable().string()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(command_line(*new_pid), expected);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*new_pid) + "/exe"), executable());
  EXPECT_TRUE(seam_answers());

  // It is the running instance: a further launch hands over to it.
  ProgramProcess& further = start({}, "self-update-further.log");
  EXPECT_EQ(further.wait_exit(), 0);
  EXPECT_TRUE(new_build.running());
  EXPECT_EQ(name_owner(), *new_pid);

  quit(new_build, 2);
}

// The whole road of an update: the page's check finds a signed release on the
// update host, downloads it with progress, announces it in the tray, and the
// tray item installs it; the new build runs as the single instance.
TEST_F(SelfUpdateTest, PageCheckDownloadsAndTheTrayItemInstalls) {
  using nlohmann::json;
  auto net = fakenet::FakeNetwork::listen_on(0);
  ASSERT_TRUE(net.has_value()) << net.error();
  const fs::path build = home_ / "new-build";
  std::ofstream(build, std::ios::binary) << read_text(TEST_PROGRAM) << "\nbuild 0.3.0\n";
  publish(**net, build, "0.3.0");
  // Automatic checks off, so that the page's check is the one that downloads.
  const fs::path data = home_ / ".local/share" / testing::kAppId;
  fs::create_directories(data);
  std::ofstream(data / "state.json") << R"({"settings": {"auto_update": false}})";

  copy_program();
  ProgramProcess& old_build = start({"kept-as-given"}, "update-flow-old.log");
  ASSERT_TRUE(testing::wait_page_loaded(bus_)) << old_build.log();
  ASSERT_TRUE(testing::run_page_script(bus_, R"(
    window.__seen = [];
    const deliver = window.__tallowmarchEvent;
    window.__tallowmarchEvent = (name, payload) => {
      if (name !== 'status') window.__seen.push([name, JSON.parse(payload)]);
      deliver(name, payload);
    };
    return true;)"));

  // The reply comes after every progress event and the "update" event.
  auto checked = testing::run_page_script(bus_, R"(
    try {
      const reply = await window.webkit.messageHandlers.tallowmarch.postMessage(
          {command: 'check_update', args: {}});
      window.__seen.push(['reply', JSON.parse(reply)]);
    } catch (e) {
      window.__seen.push(['rejected', e.message]);
    }
    return window.__seen;)",
                                          120s);
  ASSERT_TRUE(checked.has_value()) << old_build.log();
  const json seen = json::parse(*checked);
  ASSERT_GE(seen.size(), 3u) << seen.dump();
  const std::size_t size = read_text(build).size();
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
    EXPECT_EQ(seen[i][0], "update-progress") << seen.dump();
    EXPECT_EQ(seen[i][1]["version"], "0.3.0");
    EXPECT_TRUE(seen[i][1]["total"].is_null()) << "a chunked reply announces no size";
    EXPECT_GT(seen[i][1]["downloaded"].get<std::uint64_t>(), last);
    last = seen[i][1]["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, size);
  const json info = {{"version", "0.3.0"}, {"notes", "Faster scans."}};
  EXPECT_EQ(seen[seen.size() - 2], json::array({"update", info}));
  EXPECT_EQ(seen.back(), json::array({"reply", info}));
  EXPECT_EQ(json::parse(testing::page_call_json(bus_, "update_ready")), json({{"ok", info}}));

  // The tray offers it first; its item installs it.
  ASSERT_TRUE(spin_until([&] { return !watcher_->registered().empty(); }, testing::kPatience));
  const std::string item = watcher_->registered().back();
  ASSERT_TRUE(spin_until([&] {
    auto labels = testing::menu_labels(bus_, item);
    return !labels.empty() && labels.front() == "Restart to update to 0.3.0";
  }));
  EXPECT_TRUE(testing::click_menu_entry(bus_, item, "Restart to update to 0.3.0"));
  ASSERT_EQ(old_build.wait_exit(), 0) << old_build.log();
  EXPECT_EQ(read_text(executable()), read_text(build));

  const std::optional<pid_t> new_pid = name_owner(old_build.pid());
  ASSERT_TRUE(new_pid.has_value());
  processes_.push_back(std::make_unique<ProgramProcess>(*new_pid));
  EXPECT_EQ(command_line(*new_pid),
            (std::vector<std::string>{executable().string(), "kept-as-given"}));
  EXPECT_TRUE(seam_answers());
  quit(*processes_.back(), 2);
}

// A signed package that cannot run never takes the place of the program: one
// of another machine or cut short is refused before anything is written, and
// one that starts but does not take over is rolled back. The program keeps
// running as the one instance and says why.
TEST_F(SelfUpdateTest, APackageThatCannotRunKeepsTheProgramRunning) {
  copy_program();
  const std::string own = read_text(executable());
  ProgramProcess& program = start({"--hidden"}, "self-update-cannot-run.log");
  ASSERT_EQ(name_owner(), program.pid());
  ASSERT_TRUE(seam_answers());

  std::string arm = own;
  const std::uint16_t aarch64 = EM_AARCH64;
  std::memcpy(arm.data() + offsetof(Elf64_Ehdr, e_machine), &aarch64, sizeof aarch64);
  const std::vector<std::pair<std::string, std::string>> cases{
      {arm, "The update's program is for another kind of computer ("},
      {own.substr(0, own.size() / 2), "The update's program is cut short"},
      // A program of this computer that ends at once, as a broken build would.
      {read_text("/bin/true"),
       "The update did not start (it ended with code 0); Tallowmarch keeps running version "
       "0.2.0-beta.1"},
  };
  for (const auto& [package, refusal] : cases) {
    SCOPED_TRACE(refusal);
    std::ofstream(home_ / "package", std::ios::binary) << package;
    const std::optional<std::string> refused = install(home_ / "package");
    ASSERT_TRUE(refused.has_value()) << program.log();
    EXPECT_TRUE(refused->starts_with(refusal)) << *refused;
    EXPECT_TRUE(program.running());
    EXPECT_EQ(name_owner(), program.pid());
    EXPECT_EQ(read_text(executable()), own);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  }
  // Still the one instance: a further launch hands over to it.
  ProgramProcess& further = start({}, "self-update-cannot-run-further.log");
  EXPECT_EQ(further.wait_exit(), 0);
  EXPECT_TRUE(seam_answers());
  quit(program, 1);
}

// The automatic check's download fails its signature: the page's footer says
// so and offers "Check for updates" again, and the tray offers nothing.
TEST_F(SelfUpdateTest, AFailedAutomaticDownloadShowsInThePage) {
  auto net = fakenet::FakeNetwork::listen_on(0);
  ASSERT_TRUE(net.has_value()) << net.error();
  // Small, so that its few progress events reach the page at once; it never
  // gets past the signature.
  const fs::path build = home_ / "new-build";
  std::ofstream(build, std::ios::binary)
      << "#!/bin/sh\necho \"Tallowmarch $TALLOWMARCH_TEST_VERSION\"\n";
  publish(**net, build, "0.3.0", true);
  copy_program();
  ProgramProcess& program = start({}, "self-update-failed-download.log");
  ASSERT_TRUE(testing::wait_page_loaded(bus_)) << program.log();
  // The first automatic check comes a pause after the first Status.
  ASSERT_TRUE((*net)->wait_for_requests(package_path_, 1, 90s)) << program.log();

  const std::string footer = R"(
    const line = document.querySelector('footer .update-state');
    const check = [...document.querySelectorAll('footer button')]
        .find((b) => b.textContent === 'Check for updates');
    return [line?.textContent ?? '', line?.className ?? '', check === undefined || check.disabled];)";
  const nlohmann::json expected = {
      "Couldn't check for updates: the update package does not match its signature",
      "update-state negative", false};
  nlohmann::json shown;
  EXPECT_TRUE(spin_until(
      [&] {
        auto got = testing::run_page_script(bus_, footer);
        if (got) shown = nlohmann::json::parse(*got);
        return shown == expected;
      },
      testing::kPatience))
      << shown.dump();
  // Drawn into the window as well: two frames later the page has been painted.
  EXPECT_TRUE(testing::run_page_script(bus_, R"(
    await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return true;)"));
  spin_until([] { return false; }, 2s);
  testing::screenshot(testing::artefacts() / "update-failed-footer.png");
  ASSERT_TRUE(spin_until([&] { return !watcher_->registered().empty(); }, testing::kPatience));
  EXPECT_EQ(testing::menu_labels(bus_, watcher_->registered().back()),
            (std::vector<std::string>{"Open Tallowmarch", "Sync now", "Quit"}));
  quit(program, 1);
}

// Unmounts the folder's file system when the test ends, also while a program
// that failed to end still runs from it.
struct Unmount {
  fs::path folder;
  ~Unmount() {
    if (!folder.empty()) quietly({"umount", "-l", folder.string()});
  }
};

TEST_F(SelfUpdateTest, AFolderItCannotWriteKeepsTheProgram) {
  Unmount unmount;
  if (::geteuid() == 0) {
    // Permissions do not stop root; a read-only file system does.
    if (!quietly({"mount", "-t", "tmpfs", "-o", "size=2g", "tmpfs", folder_.string()})) {
      GTEST_SKIP() << "mounting a tmpfs was refused: the read-only folder cannot be made";
    }
    unmount.folder = folder_;
    copy_program();
    ASSERT_TRUE(quietly({"mount", "-o", "remount,ro", folder_.string()}));
  } else {
    copy_program();
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
  }
  const std::string before = read_text(executable());
  auto net = fakenet::FakeNetwork::listen_on(0);
  ASSERT_TRUE(net.has_value()) << net.error();
  const fs::path build = home_ / "new-build";
  std::ofstream(build, std::ios::binary) << before << "\nbuild 0.3.0\n";
  publish(**net, build, "0.3.0");
  const fs::path data = home_ / ".local/share" / testing::kAppId;
  fs::create_directories(data);
  std::ofstream(data / "state.json") << R"({"settings": {"auto_update": false}})";

  ProgramProcess& program = start({"--hidden"}, "self-update-read-only.log");
  ASSERT_EQ(name_owner(), program.pid());
  ASSERT_TRUE(seam_answers());
  // The seam answers before the page has loaded; a call made earlier would
  // come from the blank document, without the page's envelope.
  ASSERT_TRUE(testing::wait_page_loaded(bus_)) << program.log();
  std::ofstream(home_ / "package", std::ios::binary) << before << "\nnew build\n";

  const std::optional<std::string> refusal = install(home_ / "package");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "Tallowmarch can't update itself in " + folder_.string() + ": " +
                          (::geteuid() == 0 ? "Read-only file system" : "Permission denied"));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(name_owner(), program.pid());
  EXPECT_EQ(read_text(executable()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

  // A check finds the release but downloads nothing it could not install.
  const std::string cannot = "Couldn't check for updates: " + *refusal;
  EXPECT_EQ(nlohmann::json::parse(testing::page_call_json(bus_, "check_update")),
            nlohmann::json({{"error", cannot}}));
  EXPECT_TRUE((*net)->requests_to(package_path_).empty());
  EXPECT_EQ((*net)->requests_to("/app/latest.json").size(), 1u);

  quit(program, 1);
  if (::geteuid() != 0) fs::permissions(folder_, fs::perms::owner_all);
}

}  // namespace
}  // namespace tallowmarch::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
