/*
 * Shows a tray icon as a StatusNotifierItem on the session bus, with its menu served by
 * libdbusmenu. `create` decodes the PNG into the ARGB pixmap that IconPixmap sends, builds the
 * item, and calls `start`, which exports the item object, attaches the menu root to a dbusmenu
 * server and asks for a bus name unique to the process and instance. Once that name is acquired,
 * the item watches for the watcher and registers with it on each appearance. Each menu entry
 * carries its id as object data, so clicks and removals find it by that id. The destructor cancels
 * any pending registration and undoes the exports.
 */
#include "gtk/sni_tray.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <tallowmarch/log.hpp>

#include "config/log_targets.hpp"
#include "gtk/glib_error.hpp"

namespace tallowmarch::app {

namespace {

constexpr std::string_view kTarget = log_target::kShell;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The object-data key under which each menu entry holds its own copy of its id string, read back
// on click and on removal.
constexpr const char* kItemIdKey = "tallowmarch-item-id";

// `start` exports `interfaces[0]` of this XML, so the item interface has to stay the first one in
// the node.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct IconImage {
  int width = 0;
  int height = 0;
  // Four bytes per pixel, in A, R, G, B order, rows top to bottom.
  std::vector<std::uint8_t> argb;  // ARGB32, network byte order
};

// Write and close both go through one loader. Close is always called, and gets `&error` only when
// nothing failed before, so the first GError is the one reported. Empty input counts as a failure
// without writing.
std::expected<IconImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  bool ok = loader != nullptr && !png.empty() &&
            gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  ok = loader != nullptr && gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // Any failure ends here, with GLib's text or "no image". `g_clear_object` also covers a loader
  // that was never created.
  if (decoded == nullptr) {
    std::string text =
        fmt::format("the tray icon's PNG does not decode: {}", take_error(error, "no image"));
    g_clear_object(&loader);
    return std::unexpected(std::move(text));
  }
  // Gives every decoded image four channels, so the loop below can step by 4 whether the PNG had
  // alpha or not. The result is a separate pixbuf, so the loader can go right after.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  IconImage pixmap{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  // Rows may be padded past width*4, so each row is addressed by the rowstride and not by the
  // width.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // One entry per channel per pixel: a 64 by 64 image reserves 16384 bytes.
  pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
  for (int y = 0; y < pixmap.height; ++y) {
    for (int x = 0; x < pixmap.width; ++x) {
      const guint8* p = pixels + y * stride + x * 4;
      // Moves alpha to the front: RGBA bytes {10, 20, 30, 255} become {255, 10, 20, 30}.
      pixmap.argb.insert(pixmap.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  g_object_unref(rgba);
  return pixmap;
}

class GtkSniTray final : public SniTray {
 public:
  GtkSniTray(GDBusConnection* bus, TraySpec spec, Handlers handlers, IconImage icon)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        id_(std::move(spec.id)),
        tooltip_(std::move(spec.tooltip)),
        handlers_(std::move(handlers)),
        icon_(std::move(icon)),
        cancellable_(g_cancellable_new()) {
    // The counter is shared by every tray in the process, so two trays never ask for the same
    // name: with process id 4242, the second tray asks for "...-4242-2".
    static std::atomic<unsigned> count{0};
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++count);
    root_ = dbusmenu_menuitem_new();
    // SIZE_MAX clamps to the end, so the spec's items keep their order.
    for (auto& item : spec.menu) insert_item(SIZE_MAX, std::move(item));
  }

  // Cancelling first makes a registration still in flight end as cancelled, which `on_registered`
  // does not log. The watch, name and object are dropped before the menu so that no bus callback
  // reaches this object during teardown.
  ~GtkSniTray() override {
    g_cancellable_cancel(cancellable_);
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (own_id_ != 0) g_bus_unown_name(own_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    // The server may still hold a click it has not delivered yet.
    for (GList* entry = dbusmenu_menuitem_get_children(root_); entry != nullptr;
         entry = entry->next) {
      g_signal_handlers_disconnect_by_data(entry->data, this);
    }
    g_clear_object(&server_);
    g_clear_object(&root_);
    g_clear_pointer(&node_, g_dbus_node_info_unref);
    g_object_unref(cancellable_);
    g_object_unref(bus_);
  }

  // If the introspection XML does not parse, `object_id_` stays 0 and the same failure path
  // reports it. The object is exported before the name is requested, so the item already answers
  // by the time its name is on the bus.
  std::expected<void, std::string> start() {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node_ != nullptr) {
      // Static because GDBus keeps the vtable's address for as long as the object is registered.
      static const GDBusInterfaceVTable vtable{
          &GtkSniTray::on_method, &GtkSniTray::on_get_property, nullptr, {}};
      object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable,
                                                     this, nullptr, &error);
    }
    if (object_id_ == 0) {
      return std::unexpected(fmt::format("the tray icon cannot be exported on the session bus: {}",
                                         take_error(error, "no interface")));
    }
    // libdbusmenu exports on the process's shared session-bus connection,
    // which is also the one GApplication hands over as `bus`.
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);
    own_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &GtkSniTray::on_name_acquired, &GtkSniTray::on_name_lost,
                                           this, nullptr);
    return {};
  }

  const std::string& id() const override { return id_; }

  // The signal has no arguments and is sent to no particular destination; the new text is given
  // out only when `ToolTip` is read again through `on_get_property`.
  void set_tooltip(std::string text) override {
    tooltip_ = std::move(text);
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                  nullptr);
  }

  // Positions past the end clamp to appending: with 3 entries, position 10 becomes 3. Each entry
  // is enabled, labelled with `text` and keeps its own copy of `id`, freed with the entry. The
  // local reference is dropped once the entry has been added to the root.
  void insert_item(std::size_t position, TrayMenuItem item) override {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(&GtkSniTray::on_item_activated), this);
    const auto count =
        static_cast<std::size_t>(g_list_length(dbusmenu_menuitem_get_children(root_)));
    dbusmenu_menuitem_child_add_position(root_, entry,
                                         static_cast<guint>(std::min(position, count)));
    g_object_unref(entry);
  }

  // Matching entries are gathered first and deleted afterwards, so the child list is not changed
  // while it is being walked. Every entry with that id goes, duplicates included; its click
  // handler is disconnected before the delete.
  void remove_items(const std::string& id) override {
    std::vector<DbusmenuMenuitem*> gone;
    for (GList* entry = dbusmenu_menuitem_get_children(root_); entry != nullptr;
         entry = entry->next) {
      const auto* item_id =
          static_cast<const char*>(g_object_get_data(G_OBJECT(entry->data), kItemIdKey));
      if (item_id != nullptr && id == item_id) gone.push_back(DBUSMENU_MENUITEM(entry->data));
    }
    for (DbusmenuMenuitem* entry : gone) {
      g_signal_handlers_disconnect_by_data(entry, this);
      dbusmenu_menuitem_child_delete(root_, entry);
    }
  }

 private:
  // Returns a new value for each readable property, or nullptr for an unknown name. IconName is
  // empty, so the image is given only through IconPixmap.
  GVariant* property(const char* name) const {
    const std::string_view wanted = name;
    if (wanted == "Category") return g_variant_new_string("ApplicationStatus");
    if (wanted == "Id") return g_variant_new_string(id_.c_str());
    if (wanted == "Title") return g_variant_new_string("Tallowmarch");
    if (wanted == "Status") return g_variant_new_string("Active");
    if (wanted == "IconName") return g_variant_new_string("");
    if (wanted == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (wanted == "Menu") return g_variant_new_object_path(kMenuPath);
    if (wanted == "IconPixmap") {
      GVariantBuilder pixmaps;
      g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
      // A single pixmap, whose bytes go in as a fixed array of one-byte elements.
      g_variant_builder_add_value(
          &pixmaps, g_variant_new("(ii@ay)", icon_.width, icon_.height,
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(),
                                                            icon_.argb.size(), 1)));
      return g_variant_builder_end(&pixmaps);
    }
    if (wanted == "ToolTip") {
      // The tuple is icon name, icon pixmaps, title, description; only the title carries text, the
      // other parts are empty.
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip_.c_str(), "");
    }
    return nullptr;
  }

  // A nullptr from `property` becomes a D-Bus UnknownProperty error naming the property.
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError** error, gpointer self) {
    GVariant* value = static_cast<GtkSniTray*>(self)->property(name);
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
  }

  // Every method gets an empty reply at once. ContextMenu and Scroll do nothing more, and Activate
  // or SecondaryActivate reach `on_icon` only when it is set.
  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto& tray = *static_cast<GtkSniTray*>(self);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    using Event = TrayIconEvent;
    if (name == "Activate" && tray.handlers_.on_icon) {
      tray.handlers_.on_icon(
          Event{Event::Kind::Click, Event::Button::Left, Event::ButtonState::Up});
    } else if (name == "SecondaryActivate" && tray.handlers_.on_icon) {
      tray.handlers_.on_icon(
          Event{Event::Kind::Click, Event::Button::Middle, Event::ButtonState::Up});
    }
  }

  // Entries without an id, or a tray without `on_menu`, ignore the click.
  static void on_item_activated(DbusmenuMenuitem* entry, guint, gpointer self) {
    auto& tray = *static_cast<GtkSniTray*>(self);
    const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemIdKey));
    if (item_id != nullptr && tray.handlers_.on_menu) tray.handlers_.on_menu(item_id);
  }

  // The watch is set up once: acquiring the name again does not add a second watch, and the
  // existing one keeps firing on each appearance of the watcher.
  static void on_name_acquired(GDBusConnection*, const char*, gpointer self) {
    auto& tray = *static_cast<GtkSniTray*>(self);
    if (tray.watch_id_ != 0) return;
    tray.watch_id_ = g_bus_watch_name_on_connection(
        tray.bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &GtkSniTray::on_watcher_appeared,
        &GtkSniTray::on_watcher_vanished, self, nullptr);
  }

  // Only logs; the ownership request made in `start` stays in place.
  static void on_name_lost(GDBusConnection*, const char* name, gpointer) {
    log::warn(kTarget, fmt::format("the tray icon lost its bus name {}", name));
  }

  // Registers again on each appearance of the watcher, under this item's bus name. `host_seen_`
  // keeps the no-host message from being logged after a host has once been present.
  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
    auto& tray = *static_cast<GtkSniTray*>(self);
    tray.host_seen_ = true;
    if (tray.handlers_.on_host) tray.handlers_.on_host(true);
    g_dbus_connection_call(
        tray.bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", tray.bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        tray.cancellable_, &GtkSniTray::on_registered, self);
  }

  // `on_host(false)` is reported on each vanish, including the first report when no watcher is
  // running at the start. The message is logged at most once, and never after a host was seen.
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
    auto& tray = *static_cast<GtkSniTray*>(self);
    if (tray.handlers_.on_host) tray.handlers_.on_host(false);
    if (tray.host_seen_ || tray.told_no_host_) return;
    tray.told_no_host_ = true;
    log::info(kTarget,
              "no tray host (org.kde.StatusNotifierWatcher) is running; the tray icon appears when "
              "one starts");
  }

  // A cancellation comes only from the destructor and is not logged; any other failure is logged
  // as a refusal.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
    } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log::warn(kTarget, fmt::format("the tray host refused the tray icon: {}", error->message));
    }
    g_clear_error(&error);
  }

  GDBusConnection* bus_;
  std::string id_;
  std::string tooltip_;
  Handlers handlers_;
  IconImage icon_;
  GCancellable* cancellable_;
  std::string bus_name_;
  DbusmenuMenuitem* root_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  bool host_seen_ = false;
  bool told_no_host_ = false;
};

}  // namespace

// Decoding happens before any bus work, so a bad PNG exports nothing. If `start` fails, the
// returned tray is destroyed and its destructor undoes whatever had been exported.
std::expected<std::unique_ptr<SniTray>, std::string> SniTray::create(GDBusConnection* bus,
                                                                     TraySpec spec,
                                                                     Handlers handlers) {
  auto icon = decode_png(spec.png);
  if (!icon) return std::unexpected(std::move(icon.error()));
  auto tray =
      std::make_unique<GtkSniTray>(bus, std::move(spec), std::move(handlers), std::move(*icon));
  if (auto started = tray->start(); !started) return std::unexpected(std::move(started.error()));
  return tray;
}

}  // namespace tallowmarch::app
