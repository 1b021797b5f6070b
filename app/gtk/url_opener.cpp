/*
 * Opens an address with the desktop's default handler through GIO, returning GLib's error text, or
 * a fixed text when there is none.
 */
#include "gtk/url_opener.hpp"

#include <gio/gio.h>

namespace tallowmarch::app {

std::expected<void, std::string> GioUrlOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "the address could not be opened";
  g_clear_error(&error);
  return std::unexpected(text);
}

}  // namespace tallowmarch::app
