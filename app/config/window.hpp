#pragma once

#include <string_view>

namespace tallowmarch::app {

// The settings of a window that differ from the shell's defaults; everything
// else (resizable, decorated, not centred, ...) keeps the default.
struct WindowSettings {
  std::string_view label;
  // The document inside the embedded page files.
  std::string_view url;
  std::string_view title;
  // Initial inner size, and the size it cannot be made smaller than.
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // Created hidden: start-up shows it, unless started for the tray only.
  bool visible = true;
};

inline constexpr std::string_view kMainWindowLabel = "main";

// The program's one window, created when the shell starts.
inline constexpr WindowSettings kMainWindow{
    .label = kMainWindowLabel,
    .url = "index.html",
    .title = "Tallowmarch",
    .width = 760,
    .height = 640,
    .min_width = 600,
    .min_height = 420,
    .visible = false,
};

}  // namespace tallowmarch::app
