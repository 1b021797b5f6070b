/*
 * Stands in for a desktop tray host on the session bus and gives tests a client's view of a
 * StatusNotifierItem. SniWatcher exports a minimal watcher object, claims the watcher's well-known
 * name and records each item that registers. Callers then pass the recorded service name to
 * item_property, tooltip_title, activate and the dbusmenu helpers. Each D-Bus request goes through
 * `call`, which runs the thread-default main context while it waits, so a tray exported in the
 * same thread can answer a request made on another connection. spin_until is the shared wait loop
 * for all of them.
 */
#include "support/sni_watcher.hpp"

#include <algorithm>

namespace tallowmarch::app::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Only the watcher interface is declared. start registers interfaces[0] of this node, so this
// interface must stay the first one.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

}  // namespace

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // When no context has been pushed for this thread this is null, which g_main_context_iteration
  // takes to mean the global default context.
  GMainContext* context = g_main_context_get_thread_default();
  // done is checked before the time limit, so a condition that already holds returns true even
  // with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The iteration does not block. When nothing was dispatched, the loop sleeps 2 ms instead of
    // busy-spinning, so an idle wait still checks done and the deadline every few milliseconds.
    if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
  }
  return true;
}

GDBusConnection* new_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  // This is a new connection rather than the shared one from g_bus_get, so the tests' calls come
  // from a different unique name than the tray's. The message-bus flag makes GIO register with the
  // daemon and obtain that name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// The watcher takes its own reference to the connection, and the destructor drops it.
SniWatcher::SniWatcher(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {}

SniWatcher::~SniWatcher() {
  // Each id is released only when it was set, because start can give up before either one exists.
  // In that case the unique_ptr still runs this destructor.
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  g_clear_pointer(&node_, g_dbus_node_info_unref);
  g_object_unref(bus_);
}

std::unique_ptr<SniWatcher> SniWatcher::start(GDBusConnection* bus) {
  std::unique_ptr<SniWatcher> watcher(new SniWatcher(bus));
  watcher->node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The table is static so it outlives the registration. The watcher itself is passed as user data
  // to each callback.
  static const GDBusInterfaceVTable vtable{
      &SniWatcher::on_method, &SniWatcher::on_get_property, nullptr, {}};
  watcher->object_id_ = g_dbus_connection_register_object(
      bus, kWatcherPath, watcher->node_->interfaces[0], &vtable, watcher.get(), nullptr, nullptr);
  // On failure, returning destroys the partly built watcher, whose destructor frees node_.
  if (watcher->object_id_ == 0) return nullptr;
  watcher->own_id_ = g_bus_own_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<SniWatcher*>(self)->owned_ = true;
      },
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<SniWatcher*>(self)->lost_ = true;
      },
      watcher.get(), nullptr);
  SniWatcher& w = *watcher;
  // Waits up to the default 10 s for either callback. A timeout and a lost name both give nullptr.
  if (!spin_until([&] { return w.owned_ || w.lost_; }) || !w.owned_) return nullptr;
  return watcher;
}

void SniWatcher::on_method(GDBusConnection* bus, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
  auto& watcher = *static_cast<SniWatcher*>(self);
  // Only item registration is recorded. Every other method, RegisterStatusNotifierHost included,
  // gets an empty reply.
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Repeats are kept, so an item that registers again appears again, in order.
    watcher.registered_.emplace_back(service);
    // The signal has no destination, so it is broadcast. It is emitted with the watcher name as
    // its interface, which here is the same string as the interface name.
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* SniWatcher::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                      const char* name, GError** error, gpointer self) {
  const auto& watcher = *static_cast<SniWatcher*>(self);
  const std::string_view wanted = name;
  if (wanted == "RegisteredStatusNotifierItems") {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& service : watcher.registered_)
      g_variant_builder_add(&items, "s", service.c_str());
    return g_variant_builder_end(&items);
  }
  // The watcher always reports a host as registered and protocol version 0, whatever has
  // registered.
  if (wanted == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (wanted == "ProtocolVersion") return g_variant_new_int32(0);
  // Any other property name is answered with UnknownProperty.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

GVariant* call(GDBusConnection* bus, const std::string& service, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters,
               std::chrono::milliseconds timeout) {
  // Pending lives in this stack frame, and the completion callback writes into it.
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
  } pending;
  g_dbus_connection_call(
      bus, service.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& p = *static_cast<Pending*>(data);
        // The error is discarded, so reply stays nullptr on any failure, a timeout included.
        p.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        p.done = true;
      },
      &pending);
  // The call ends by its own time limit at the latest, so `pending` outlives it.
  spin_until([&] { return pending.done; }, timeout + std::chrono::seconds(5));
  // The caller owns the reply and must unref it.
  return pending.reply;
}

GVariant* item_property(GDBusConnection* bus, const std::string& service, const std::string& name) {
  // Properties.Get answers "(v)". The value is unwrapped below and the outer reply is released, so
  // the caller owns only the inner value.
  GVariant* reply = call(bus, service, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name.c_str()));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> tooltip_title(GDBusConnection* bus, const std::string& service) {
  GVariant* tooltip = item_property(bus, service, "ToolTip");
  // A ToolTip is (icon name, icon pixmaps, title, description), so child 2 is the title. A value
  // of any other type is released and treated as unreadable.
  if (tooltip == nullptr || !g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    if (tooltip != nullptr) g_variant_unref(tooltip);
    return std::nullopt;
  }
  GVariant* title = g_variant_get_child_value(tooltip, 2);
  std::string text = g_variant_get_string(title, nullptr);
  g_variant_unref(title);
  g_variant_unref(tooltip);
  return text;
}

bool activate(GDBusConnection* bus, const std::string& service, const std::string& method) {
  GVariant* reply =
      call(bus, service, kItemPath, kItemInterface, method, g_variant_new("(ii)", 10, 10));
  if (reply != nullptr) g_variant_unref(reply);
  return reply != nullptr;
}

namespace {

std::optional<std::string> menu_path(GDBusConnection* bus, const std::string& service) {
  GVariant* path = item_property(bus, service, "Menu");
  if (path == nullptr) return std::nullopt;
  // Menu is an object path, which g_variant_get_string reads as well as a plain string.
  std::string text = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  return text;
}

}  // namespace

std::vector<MenuEntry> menu_entries(GDBusConnection* bus, const std::string& service) {
  std::vector<MenuEntry> entries;
  const auto path = menu_path(bus, service);
  if (!path) return entries;
  const char* no_names[] = {nullptr};
  GVariant* reply = call(bus, service, *path, kMenuInterface, "GetLayout",
                         g_variant_new("(ii^as)", 0, 1, no_names));
  if (reply == nullptr) return entries;
  guint revision = 0;
  GVariant* layout = nullptr;
  // A layout is (id, properties, children), and each child is a variant wrapping another
  // (ia{sv}av).
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // Passing nullptr for the child's own children skips them.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const char* label = nullptr;
    // An entry without a label keeps an empty one.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    entries.push_back(std::move(entry));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

std::vector<std::string> menu_labels(GDBusConnection* bus, const std::string& service) {
  std::vector<std::string> labels;
  for (auto& entry : menu_entries(bus, service)) labels.push_back(std::move(entry.label));
  return labels;
}

bool click_menu_entry(GDBusConnection* bus, const std::string& service, const std::string& label) {
  const auto entries = menu_entries(bus, service);
  // If labels repeat, the first match is used. The menu path is read a second time because
  // menu_entries does not return it.
  const auto found = std::ranges::find(entries, label, &MenuEntry::label);
  const auto path = menu_path(bus, service);
  if (found == entries.end() || !path) return false;
  GVariant* reply = call(bus, service, *path, kMenuInterface, "Event",
                         g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u));
  if (reply != nullptr) g_variant_unref(reply);
  return reply != nullptr;
}

}  // namespace tallowmarch::app::testing
