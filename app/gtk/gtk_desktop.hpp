#pragma once

#include "config/page_files.hpp"
#include "desktop/desktop.hpp"

namespace tallowmarch::app {

// The desktop of a Linux session: GTK and WebKitGTK for the shell, a
// StatusNotifierItem for the tray, GIO for links and the XDG autostart entry
// in the user's configuration folder. Its window shows `pages`, which must
// outlive it. Making one does nothing yet.
class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(const PageTable& pages) : pages_(pages) {}

  std::expected<void, std::string> prepare_desktop() override;
  std::expected<int, std::string> run_shell(std::vector<std::string> arguments, ShellHooks hooks,
                                            InstanceGuard guard) override;
  std::span<const std::uint8_t> tray_icon_png() const override;
  std::shared_ptr<UrlOpener> url_opener() override;
  std::shared_ptr<AutostartRegistrar> autostart_registrar(
      std::filesystem::path executable, std::vector<std::string> arguments) override;

 private:
  const PageTable& pages_;
};

}  // namespace tallowmarch::app
