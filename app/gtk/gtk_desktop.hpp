#pragma once

#include "desktop/desktop.hpp"

namespace tallowmarch::app {

// The desktop of a Linux session: GTK and WebKitGTK for the shell, a
// StatusNotifierItem for the tray, GIO for links and the XDG autostart entry
// in the user's configuration folder. Making one does nothing yet.
class GtkDesktop final : public Desktop {
 public:
  std::expected<void, std::string> prepare_desktop() override;
  std::expected<int, std::string> run_shell(std::vector<std::string> arguments, ShellHooks hooks,
                                            InstanceGuard guard) override;
  std::span<const std::uint8_t> tray_icon_png() const override;
  std::shared_ptr<UrlOpener> url_opener() override;
  std::shared_ptr<AutostartRegistrar> autostart_registrar(
      std::filesystem::path executable, std::vector<std::string> arguments) override;
};

}  // namespace tallowmarch::app
