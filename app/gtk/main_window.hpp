#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "config/page_files.hpp"
#include "config/window.hpp"
#include "desktop/page_call.hpp"
#include "desktop/shell.hpp"

namespace tallowmarch::app {

// Window "main": a GtkApplicationWindow holding a WebKitWebView that shows
// the embedded page from our own URI scheme under the served policy, and the
// page's bridge: a script message handler with reply for the page's calls,
// and events delivered by running a function of the page.
//
// A page call whose name holds a "." is one of the shell's built-in commands
// ("app.version", "dialog.open", ...): it runs only when the permission table
// grants it to this window for the local page, and is refused otherwise.
// Every other name goes to `invoke`; when that reports it unhandled, the call
// is rejected as not found.
class MainWindow {
 public:
  struct Handlers {
    std::function<void(WindowEvent&)> on_event;
    std::function<bool(PageCall)> invoke;
    // An http(s) link the player followed out of the page; empty: blocked.
    std::function<void(std::string)> open_external;
  };

  // Creates the window hidden and starts loading the page.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(
      GtkApplication* application, const WindowSettings& settings, const PageTable& pages,
      Handlers handlers);
  virtual ~MainWindow() = default;

  // Event-loop thread.
  virtual void show() = 0;  // show, unminimize, focus
  virtual void hide() = 0;
  virtual GtkWindow* gtk_window() = 0;

  // Any thread: carried over to the event loop, then delivered to every
  // listener of `name` in the page.
  virtual void emit(std::string_view name, std::string json) = 0;

  // Runs an async JavaScript function body in the page and hands back its
  // result as JSON text, or the exception's text. Event-loop thread. Used by
  // tests through a seam that only test builds contain.
  virtual void run_script(std::string body,
                          std::function<void(std::expected<std::string, std::string>)> done) = 0;
};

}  // namespace tallowmarch::app
