/*
 * GtkDesktop hands each Desktop call to a GTK-side piece: preparation and the shell go to the GTK
 * shell functions, and the tray image to the tray icon's bytes. Links and autostart go to new GIO
 * and XDG objects.
 */
#include "gtk/gtk_desktop.hpp"

#include <utility>

#include "gtk/gio_url_opener.hpp"
#include "gtk/gtk_shell.hpp"
#include "gtk/tray_icon.hpp"
#include "gtk/xdg_autostart.hpp"

namespace tallowmarch::app {

std::expected<void, std::string> GtkDesktop::prepare_desktop() {
  return app::prepare_desktop();
}

std::expected<int, std::string> GtkDesktop::run_shell(std::vector<std::string> arguments,
                                                      ShellHooks hooks, InstanceGuard guard) {
  return run_gtk_shell(pages_, std::move(arguments), std::move(hooks), std::move(guard));
}

std::span<const std::uint8_t> GtkDesktop::tray_icon_png() const {
  return app::tray_icon_png();
}

std::shared_ptr<UrlOpener> GtkDesktop::url_opener() {
  return std::make_shared<GioUrlOpener>();
}

std::shared_ptr<AutostartRegistrar> GtkDesktop::autostart_registrar(
    std::filesystem::path executable, std::vector<std::string> arguments) {
  // The autostart entry is kept under the user's configuration folder and records the executable
  // and arguments it launches.
  return std::make_shared<XdgAutostart>(user_config_folder(), std::move(executable),
                                        std::move(arguments));
}

}  // namespace tallowmarch::app
