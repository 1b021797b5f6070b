#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tallowmarch/error.hpp>

#include "desktop/autostart.hpp"

namespace tallowmarch::app {

// The XDG autostart entry `<config home>/autostart/<application id>.desktop`.
// Turning it on writes the whole entry, which also undoes a disabling made by
// hand; turning it off deletes it. It is on while it exists, reads as a desktop
// entry and is neither Hidden nor disabled for GNOME.
class XdgAutostart final : public AutostartRegistrar {
 public:
  XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable,
               std::vector<std::string> arguments);

  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() const override;
  Result<void> follow_executable() override;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
};

// The user's configuration folder as GLib finds it: XDG_CONFIG_HOME, else
// .config in the home folder, which comes from the user database when HOME
// is unset. Always absolute.
std::filesystem::path user_config_folder();

// One argument as the desktop-entry format's Exec key wants it, before the
// key file's own escapes: in double quotes when it holds a reserved character,
// and with '%' doubled so that it is no field code.
std::string desktop_exec_argument(std::string_view argument);

}  // namespace tallowmarch::app
