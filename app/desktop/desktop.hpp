#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/autostart.hpp"
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/url_opener.hpp"

namespace tallowmarch::app {

// What the program's start-up needs of the desktop it runs on. main.cpp makes
// the one of this system and hands it to `run`; nothing else of the program
// knows which desktop that is.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // What must hold before the program takes its lock and builds the shell
  // (a display, and no session bus started for the program alone). The error
  // is the reason the program cannot run.
  virtual std::expected<void, std::string> prepare_desktop() = 0;

  // Builds the shell with the program's hooks and `guard` and runs its event
  // loop: the exit code once the loop has stopped, or the error that kept the
  // shell from being built.
  virtual std::expected<int, std::string> run_shell(std::vector<std::string> arguments,
                                                    ShellHooks hooks, InstanceGuard guard) = 0;

  // The tray icon's image as PNG bytes, there for the life of the process.
  virtual std::span<const std::uint8_t> tray_icon_png() const = 0;

  virtual std::shared_ptr<UrlOpener> url_opener() = 0;

  // The entry that starts `executable` with `arguments` when the player logs in.
  virtual std::shared_ptr<AutostartRegistrar> autostart_registrar(
      std::filesystem::path executable, std::vector<std::string> arguments) = 0;
};

}  // namespace tallowmarch::app
