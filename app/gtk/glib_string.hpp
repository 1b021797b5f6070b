#pragma once

#include <string>

#include <glib.h>

namespace tallowmarch::app {

// A copy of a string GLib handed over, which is freed; null reads as empty.
inline std::string take_string(char* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

}  // namespace tallowmarch::app
