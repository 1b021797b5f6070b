#include "support/x_windows.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace tallowmarch::app::testing {

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

std::vector<unsigned long> program_windows(bool visible) {
  std::vector<unsigned long> ids;
  const std::string out =
      command_output(std::string("xdotool search ") + (visible ? "--onlyvisible " : "") +
                     "--name '^Tallowmarch$' 2>/dev/null");
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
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
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

}  // namespace tallowmarch::app::testing
