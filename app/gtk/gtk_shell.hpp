#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "config/page_files.hpp"
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"
#include "gtk/main_window.hpp"

namespace tallowmarch::app {

// What must hold before the program takes its lock and builds the shell: a
// session bus only where the desktop has one (an unset address is no bus,
// rather than a private bus that GLib would start and leave running), and a
// display. The error is the reason the program cannot run.
std::expected<void, std::string> prepare_desktop();

// The shell on GTK: a GtkApplication under the application identifier is the
// single-instance guard (a second launch hands over its command line, the
// running instance calls `on_second_instance`, and the second process exits
// with 0); window "main" is created hidden before `setup` runs; the tray is a
// StatusNotifierItem on the application's session-bus connection. Without a
// session bus the program runs without the guard and without a tray, with a
// warning. The window shows `pages`, which must outlive the shell. `guard`
// is the program's lock beside the bus name: the shell gives it up and takes
// it back together with the name.
//
// Returns the exit code once the event loop has stopped, or the error that
// kept the shell from being built.
std::expected<int, std::string> run_gtk_shell(const PageTable& pages,
                                              std::vector<std::string> arguments, ShellHooks hooks,
                                              InstanceGuard guard = {});

// A hook that runs once the window and the session bus are there, before
// `setup`: only test builds install one, to reach the page and the shell from
// a test.
using ShellExtension = std::function<void(GDBusConnection* bus, MainWindow& window, Shell& shell)>;
void install_shell_extension(ShellExtension extension);

}  // namespace tallowmarch::app
