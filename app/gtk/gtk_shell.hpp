#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "gtk/main_window.hpp"
#include "shell/shell.hpp"

namespace tallowmarch::app {

// The shell on GTK: a GtkApplication under the application identifier is the
// single-instance guard (a second launch hands over its command line, the
// running instance calls `on_second_instance`, and the second process exits
// with 0); window "main" is created hidden before `setup` runs; the tray is a
// StatusNotifierItem on the application's session-bus connection. Without a
// session bus the program runs without the guard and without a tray, with a
// warning.
//
// Returns the exit code once the event loop has stopped, or the error that
// kept the shell from being built.
std::expected<int, std::string> run_gtk_shell(std::vector<std::string> arguments, ShellHooks hooks);

// A hook that runs once the window and the session bus are there, before
// `setup`: only test builds install one, to reach the page and the shell from
// a test.
using ShellExtension = std::function<void(GDBusConnection* bus, MainWindow& window, Shell& shell)>;
void install_shell_extension(ShellExtension extension);

}  // namespace tallowmarch::app
