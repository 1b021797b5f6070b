#pragma once

#include <string>
#include <string_view>

#include <glib.h>

namespace tallowmarch::app {

// The text of a GLib error, or `fallback` when there is none; the error is
// freed and the pointer cleared.
inline std::string take_error(GError*& error, std::string_view fallback) {
  std::string text = error != nullptr ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

}  // namespace tallowmarch::app
