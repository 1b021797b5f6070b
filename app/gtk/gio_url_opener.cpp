/*
 * Opens an address with the system's default handler through GIO, turning a failure's GError into
 * its text, with a fixed fallback message.
 */
#include "gtk/gio_url_opener.hpp"

#include <gio/gio.h>

#include "gtk/glib_error.hpp"

namespace tallowmarch::app {

std::expected<void, std::string> GioUrlOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  return std::unexpected(take_error(error, "the address could not be opened"));
}

}  // namespace tallowmarch::app
