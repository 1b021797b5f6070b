#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace tallowmarch::app::testing {

// Runs the thread-default main context until `done` holds or `limit` passes;
// true when `done` held.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A second connection to the session bus, so that the tests talk to the tray
// as another process would.
GDBusConnection* new_session_connection();

// A tray host's watcher: owns org.kde.StatusNotifierWatcher on a connection
// and records the items that register with it.
class SniWatcher {
 public:
  // Owns the name and waits until the bus has given it; nullptr when it
  // could not.
  static std::unique_ptr<SniWatcher> start(GDBusConnection* bus);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The service names given to RegisterStatusNotifierItem, in order.
  const std::vector<std::string>& registered() const { return registered_; }

 private:
  explicit SniWatcher(GDBusConnection* bus);
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant*, GDBusMethodInvocation*, gpointer);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char*, GError**, gpointer);

  GDBusConnection* bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint own_id_ = 0;
  bool owned_ = false;
  bool lost_ = false;
  std::vector<std::string> registered_;
};

// Calls a method and waits for its reply while the main context runs, so
// that objects exported on this thread can answer. The reply, or nullptr.
GVariant* call(GDBusConnection* bus, const std::string& service, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The property `name` of the StatusNotifierItem at `service`, or nullptr.
GVariant* item_property(GDBusConnection* bus, const std::string& service, const std::string& name);
// The title of the item's ToolTip, when it can be read.
std::optional<std::string> tooltip_title(GDBusConnection* bus, const std::string& service);
bool activate(GDBusConnection* bus, const std::string& service,
              const std::string& method = "Activate");

struct MenuEntry {
  int id = 0;
  std::string label;
  bool operator==(const MenuEntry&) const = default;
};
// The top-level entries of the item's dbusmenu, in order.
std::vector<MenuEntry> menu_entries(GDBusConnection* bus, const std::string& service);
std::vector<std::string> menu_labels(GDBusConnection* bus, const std::string& service);
// Sends the dbusmenu event "clicked" for the entry with this label.
bool click_menu_entry(GDBusConnection* bus, const std::string& service, const std::string& label);

}  // namespace tallowmarch::app::testing
