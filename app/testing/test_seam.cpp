// The program as the desktop tests run it: the real program, plus one D-Bus
// method on its own session-bus connection that runs a script in the page and
// answers with the script's result. Only the test program is built with it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gio/gio.h>

#include "gtk/gtk_shell.hpp"
#include "shell/program.hpp"

namespace {

constexpr const char* kSeamPath = "/app/tallowmarch/Tallowmarch/TestSeam";
constexpr const char* kSeamXml = R"(<node>
  <interface name="app.tallowmarch.Tallowmarch.TestSeam">
    <method name="RunScript">
      <arg type="s" name="body" direction="in"/>
      <arg type="s" name="result" direction="out"/>
    </method>
  </interface>
</node>)";

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer window) {
  if (g_strcmp0(method, "RunScript") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar* body = nullptr;
  g_variant_get(parameters, "(&s)", &body);
  static_cast<tallowmarch::app::MainWindow*>(window)->run_script(
      body, [invocation](std::expected<std::string, std::string> result) {
        if (result) {
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", result->c_str()));
        } else {
          g_dbus_method_invocation_return_dbus_error(
              invocation, "app.tallowmarch.Tallowmarch.TestSeam.ScriptFailed",
              result.error().c_str());
        }
      });
}

void export_seam(GDBusConnection* bus, tallowmarch::app::MainWindow& window) {
  if (bus == nullptr) return;
  static const GDBusInterfaceVTable vtable{method_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kSeamXml, nullptr);
  g_dbus_connection_register_object(bus, kSeamPath, node->interfaces[0], &vtable, &window, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
}

}  // namespace

int main(int argc, char** argv) {
  tallowmarch::app::install_shell_extension(export_seam);
  const int code = tallowmarch::app::run(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
