/*
 * Drives the X display of desktop tests from outside the program under test. xdotool finds the
 * program's windows and makes clicks, ImageMagick's import takes screenshots, and Xlib sends a
 * window the close request that a window manager would send.
 */
#include "support/x_windows.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "child_process.hpp"

namespace tallowmarch::app::testing {

std::string command_output(const std::vector<std::string>& argv, bool quiet) {
  auto ran = test::run({.argv = argv,
                        .out = test::Stream::capture(),
                        .err = quiet ? test::Stream::null() : test::Stream::inherit()});
  if (!ran) ADD_FAILURE() << ran.error();
  // A command that ran but exited with an error still returns what it printed. Only a failure to
  // run it is a test failure.
  return ran ? ran->out : std::string();
}

bool screenshot(const std::filesystem::path& file) {
  auto ran = test::run({.argv = {"import", "-window", "root", file.string()}});
  return ran && ran->exit.success();
}

bool click_at(int x, int y) {
  auto ran = test::run(
      {.argv = {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}});
  return ran && ran->exit.success();
}

std::vector<unsigned long> program_windows(bool visible) {
  std::vector<unsigned long> ids;
  std::vector<std::string> argv = {"xdotool", "search", "--name", "^Tallowmarch$"};
  // --onlyvisible goes before --name, giving "xdotool search --onlyvisible --name ^Tallowmarch$".
  // The anchored pattern excludes titles that only contain the word.
  if (visible) argv.insert(argv.begin() + 2, "--onlyvisible");
  const std::string out = command_output(argv, true);
  std::size_t at = 0;
  // xdotool prints one decimal window id per line. Empty lines are skipped, and a last line
  // without a newline is still read.
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    // std::stoul throws when a line does not start with a number.
    if (!line.empty()) ids.push_back(std::stoul(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return ids;
}

bool window_visible() {
  return !program_windows(true).empty();
}

void request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ADD_FAILURE() << "no display";
    return;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // data.l[0] names the WM_DELETE_WINDOW protocol, and l[1] is its timestamp. Sent with no event
  // mask, the event goes to the client that created the window.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // The event is flushed before the display closes, so it leaves before the connection ends.
  XFlush(display);
  XCloseDisplay(display);
}

}  // namespace tallowmarch::app::testing
