#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "desktop/shell.hpp"

namespace tallowmarch::app {

// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported through dbusmenu. It registers with org.kde.StatusNotifierWatcher
// when one is there and again whenever one appears; with none it logs once
// and goes on. Activate (a primary click) reaches `on_icon` as a left-button
// release, SecondaryActivate as a middle-button release; the host opens the
// menu itself, so there is no left-click menu (ItemIsMenu is false).
//
// Everything runs on the thread-default main context of the thread that
// created it; its methods must be called there.
class SniTray {
 public:
  struct Handlers {
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
    // The watcher appeared (true) or went, or is not there at start (false).
    std::function<void(bool present)> on_host;
  };

  // Fails with a text when the PNG does not decode or the item cannot be
  // exported on `bus`.
  static std::expected<std::unique_ptr<SniTray>, std::string> create(GDBusConnection* bus,
                                                                     TraySpec spec,
                                                                     Handlers handlers);
  virtual ~SniTray() = default;

  virtual const std::string& id() const = 0;
  virtual void set_tooltip(std::string text) = 0;
  virtual void insert_item(std::size_t position, TrayMenuItem item) = 0;
  virtual void remove_items(const std::string& id) = 0;
};

}  // namespace tallowmarch::app
