#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/page_call.hpp"

namespace tallowmarch::app {

// The desktop shell as the program's start-up, handlers and commands use it:
// one window holding the page, one tray icon, the event loop. The program's
// logic is written against this interface; the GTK layer in gtk/ is its one
// implementation.

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TraySpec {
  std::string id;
  // The icon's image as PNG bytes; decoded when the icon is built.
  std::span<const std::uint8_t> png;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
};

// A window event; a close request may be prevented by its handler.
struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// The event loop as a task that answers later sees it: work handed to its
// thread, now or on a timer.
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Runs `task` on the event-loop thread, later. Any thread.
  virtual void post(std::function<void()> task) = 0;

  // Runs `task` on the event-loop thread every `interval`, the first time one
  // interval from now, for as long as it returns true. A timer still pending
  // when the loop stops never runs again: it is destroyed unrun, so that it
  // cannot reach what the program frees on its way out. Any thread.
  virtual void repeat(std::chrono::milliseconds interval, std::function<bool()> task) = 0;
};

class Shell : public EventLoop {
 public:
  // Window "main". Each does nothing when the window does not exist (yet).
  // Showing also unminimizes it and gives it the focus. Event-loop thread.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Shows it minimised: there, but out of the way.
  virtual void show_main_window_minimized() { show_main_window(); }
  // Whether window "main" is hidden (never shown, or hidden since).
  virtual bool main_window_hidden() const { return false; }

  // Whether a tray host (the owner of org.kde.StatusNotifierWatcher) shows
  // the tray icon now; without one, a hidden window could not be reached.
  virtual bool tray_host_present() const { return true; }

  // Builds the tray icon; the shell keeps it. Event-loop thread.
  virtual std::expected<void, std::string> build_tray(TraySpec spec) = 0;
  // Sets the tooltip of the tray icon `id`; false when there is no such icon.
  // Any thread: the text is carried over to the event loop.
  virtual bool set_tray_tooltip(std::string_view id, std::string text) = 0;
  // Inserts an item into the tray menu at `position` (clamped to its end).
  // Event-loop thread.
  virtual void insert_tray_item(std::size_t position, TrayMenuItem item) = 0;
  // Removes every tray menu item with this id. Event-loop thread.
  virtual void remove_tray_item(std::string_view id) = 0;

  // Delivers an event with its JSON payload to every page listener. Any thread.
  virtual void emit(std::string_view name, std::string json) = 0;

  // Stops the event loop; the process then ends with `code`. Any thread.
  virtual void exit(int code) = 0;

  // The hand-over of the single-instance guard to a new build; any thread.
  // Gives up the guard, so that a program started now becomes the running
  // instance instead of handing over to this one; false when there was none
  // to give up.
  virtual bool release_single_instance() = 0;
  // The process that holds the guard now, if any.
  virtual std::optional<int> single_instance_holder() = 0;
  // Holds the guard again after a new build did not take it; false when it
  // could not be had.
  virtual bool reclaim_single_instance() = 0;

  // The process's arguments, program path first.
  virtual const std::vector<std::string>& arguments() const = 0;
};

// What the program hands the shell before it runs. Every hook runs on the
// event-loop thread.
struct ShellHooks {
  // Runs once, after window "main" exists (hidden); an error stops the
  // program before the event loop runs.
  std::function<std::expected<void, std::string>(Shell&)> setup;
  std::function<void(Shell&, WindowEvent&)> on_window_event;
  // One of the program's own page commands; false when the name is not one
  // of them (the bridge then rejects the call as not found).
  std::function<bool(PageCall)> invoke;
  std::function<void(Shell&, const std::vector<std::string>& arguments,
                     const std::string& working_folder)>
      on_second_instance;
  std::function<void(Shell&, const std::string& item_id)> on_tray_menu_event;
  std::function<void(Shell&, const TrayIconEvent&)> on_tray_icon_event;
  // A tray host appeared or went; also once when there turns out to be none.
  std::function<void(Shell&, bool present)> on_tray_host_changed;
  // A web link the player followed in the page: it opens in the default
  // browser, never in the window.
  std::function<void(const std::string& url)> open_link;
};

}  // namespace tallowmarch::app
