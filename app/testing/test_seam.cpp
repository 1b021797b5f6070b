// The program as the desktop tests run it: the real program, plus D-Bus
// methods on its own session-bus connection: one runs a script in the page
// and answers with the script's result, one installs a package file as an
// update. Only the test program is built with it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "config/identity.hpp"
#include "config/page_files.hpp"
#include "gtk/gtk_desktop.hpp"
#include "gtk/gtk_shell.hpp"
#include "shell/program.hpp"
#include "update/make_facility.hpp"
#include "update/self_replace.hpp"

namespace {

constexpr const char* kSeamPath = "/app/tallowmarch/Tallowmarch/TestSeam";
constexpr const char* kSeamXml = R"(<node>
  <interface name="app.tallowmarch.Tallowmarch.TestSeam">
    <method name="RunScript">
      <arg type="s" name="body" direction="in"/>
      <arg type="s" name="result" direction="out"/>
    </method>
    <method name="InstallPackage">
      <arg type="s" name="path" direction="in"/>
    </method>
  </interface>
</node>)";

struct Seam {
  tallowmarch::app::MainWindow* window;
  tallowmarch::app::Shell* shell;
};

// On success the process ends and the caller gets no reply.
void install_package(tallowmarch::app::Shell& shell, const gchar* path,
                     GDBusMethodInvocation* invocation) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> package(
      static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()));
  auto executable = tallowmarch::app::running_executable();
  if (!executable) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "app.tallowmarch.Tallowmarch.TestSeam.InstallFailed",
                                               executable.error().text().c_str());
    return;
  }
  // As the program installs: off the event loop, which keeps answering. One
  // install at a time; a later one waits for the one before to end.
  static std::optional<std::jthread> installing;
  installing.emplace([&shell, executable = *executable, package = std::move(package), invocation] {
    tallowmarch::app::ExecutableReplacer replacer(
        executable, shell.arguments(), tallowmarch::app::single_instance_hand_over(shell));
    auto installed = replacer.install(package);
    g_dbus_method_invocation_return_dbus_error(
        invocation, "app.tallowmarch.Tallowmarch.TestSeam.InstallFailed",
        installed ? "the installer returned" : installed.error().c_str());
  });
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& seam = *static_cast<Seam*>(data);
  if (g_strcmp0(method, "InstallPackage") == 0) {
    const gchar* path = nullptr;
    g_variant_get(parameters, "(&s)", &path);
    install_package(*seam.shell, path, invocation);
    return;
  }
  if (g_strcmp0(method, "RunScript") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar* body = nullptr;
  g_variant_get(parameters, "(&s)", &body);
  seam.window->run_script(body, [invocation](std::expected<std::string, std::string> result) {
    if (result) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", result->c_str()));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "app.tallowmarch.Tallowmarch.TestSeam.ScriptFailed", result.error().c_str());
    }
  });
}

void export_seam(GDBusConnection* bus, tallowmarch::app::MainWindow& window,
                 tallowmarch::app::Shell& shell) {
  if (bus == nullptr) return;
  static Seam seam;
  seam = {&window, &shell};
  static const GDBusInterfaceVTable vtable{method_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kSeamXml, nullptr);
  g_dbus_connection_register_object(bus, kSeamPath, node->interfaces[0], &vtable, &seam, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
}

}  // namespace

// The tests' update host: TALLOWMARCH_TEST_UPDATE_ENDPOINT (plain http on the
// loopback is let through) and TALLOWMARCH_TEST_UPDATE_PUBKEY, in place of the
// build's own settings. The program itself reads no such variable.
void use_test_update_host() {
  const char* endpoint = std::getenv("TALLOWMARCH_TEST_UPDATE_ENDPOINT");
  const char* key = std::getenv("TALLOWMARCH_TEST_UPDATE_PUBKEY");
  if (endpoint == nullptr || key == nullptr) return;
  tallowmarch::app::install_updater_settings(
      [endpoint = std::string(endpoint), key = std::string(key)] {
        auto settings = tallowmarch::app::updater_settings();
        if (!settings) return settings;
        settings->endpoints = {endpoint};
        settings->pubkey = key;
        settings->allow_loopback_http = true;
        return settings;
      });
}

// TALLOWMARCH_TEST_VERSION: the version "--version" answers, so that a copy
// of this build can be published by tools/release.sh as another release.
bool answered_test_version(int argc, char** argv) {
  const char* version = std::getenv("TALLOWMARCH_TEST_VERSION");
  if (version == nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("%s %s\n", std::string(tallowmarch::app::kProductName).c_str(), version);
      return true;
    }
  }
  return false;
}

// TALLOWMARCH_TEST_REPORT_THREADS: the names of the threads still there once
// run has returned, on one line of standard error, for the tests to find none
// of the program's own.
void report_threads() {
  if (std::getenv("TALLOWMARCH_TEST_REPORT_THREADS") == nullptr) return;
  std::string names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += " " + name;
  }
  std::fprintf(stderr, "threads after run:%s\n", names.c_str());
}

int main(int argc, char** argv) {
  if (answered_test_version(argc, argv)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  tallowmarch::app::install_shell_extension(export_seam);
  use_test_update_host();
  tallowmarch::app::GtkDesktop desktop(tallowmarch::app::embedded_pages());
  const int code = tallowmarch::app::run(desktop, argc, argv);
  report_threads();
  std::fflush(nullptr);
  std::_Exit(code);
}
