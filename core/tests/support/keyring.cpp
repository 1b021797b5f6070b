/*
 * Runs a private D-Bus session bus in a fresh temporary folder, plus either a gnome-keyring-daemon
 * or a silent owner of the secrets name, depending on the mode. Tests can then inspect and change
 * the keyring over their own connection. start launches the bus, reads its address from an extra
 * pipe and points this process's DBUS_SESSION_BUS_ADDRESS at it. It then stops there (BusOnly),
 * takes the name and drops every call (Silent), or starts the daemon and polls until it is ready.
 * The destructor undoes all of it in reverse, and KeyringEnvironment keeps one instance reachable
 * through a global.
 */
#include "keyring.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include <gio/gio.h>

namespace tallowmarch::test {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
// The bus's address and the keyring's readiness must each arrive within this limit. kStopGrace is
// the time each child is given to end when stopped.
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopGrace = std::chrono::seconds(2);

// A bus with a socket in our folder and no service folders: nothing is ever
// activated on demand, so a missing keyring stays missing.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@RUN@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

GDBusConnection* as_connection(void* p) {
  return static_cast<GDBusConnection*>(p);
}

// Takes ownership of error and frees it. A null error gives a fixed text instead.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A file that cannot be opened reads as empty. Used to attach daemon logs to error messages.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A blocking method call on the fixture's own connection.
std::expected<GVariant*, std::string> call(GDBusConnection* c, const char* dest, const char* path,
                                           const char* iface, const char* method, GVariant* params,
                                           const char* reply_type) {
  GError* error = nullptr;
  // NO_AUTO_START keeps the bus from activating any service, and the call blocks for at most 5000
  // ms. The reply is checked against reply_type, and the caller owns it and must unref it.
  GVariant* reply =
      g_dbus_connection_call_sync(c, dest, path, iface, method, params, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  return reply;
}

std::expected<GVariant*, std::string> get_property(GDBusConnection* c, const char* path,
                                                   const char* iface, const char* name) {
  auto reply = call(c, kSecretsName, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", iface, name), "(v)");
  if (!reply) return reply;
  GVariant* value = nullptr;
  // Properties.Get wraps the value in a variant. The inner value is returned with its own
  // reference, which the caller must drop.
  g_variant_get(*reply, "(v)", &value);
  g_variant_unref(*reply);
  return value;
}

// The default collection's object path, or "/" when there is none.
std::expected<std::string, std::string> default_collection(GDBusConnection* c) {
  auto reply = call(c, kSecretsName, kServicePath, kServiceInterface, "ReadAlias",
                    g_variant_new("(s)", "default"), "(o)");
  if (!reply) return std::unexpected(reply.error());
  const gchar* path = nullptr;
  // &o borrows the string from the reply, so it is copied before the reply is unreferenced.
  g_variant_get(*reply, "(&o)", &path);
  std::string result = path;
  g_variant_unref(*reply);
  return result;
}

// Drops every message that comes in, so no method call is ever answered.
GDBusMessage* drop_incoming(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Outgoing messages pass unchanged. For an incoming one, the filter drops its reference and
  // returns null, which consumes the message.
  if (!incoming) return message;
  g_object_unref(message);
  return nullptr;
}

}  // namespace

std::expected<void, std::string> PrivateKeyring::own_name_silently() {
  auto* c = as_connection(connection_);
  // DBUS_NAME_FLAG_DO_NOT_QUEUE; the reply 1 is "primary owner".
  auto reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", kSecretsName, 4u), "(u)");
  if (!reply) return std::unexpected("owning " + std::string(kSecretsName) + ": " + reply.error());
  guint32 result = 0;
  g_variant_get(*reply, "(u)", &result);
  g_variant_unref(*reply);
  // Any result other than 1 fails, so the filter below is installed only once this connection owns
  // the name.
  if (result != 1) return std::unexpected("owning " + std::string(kSecretsName) + ": refused");
  // From here on, this connection drops every incoming message, so a client calling the secrets
  // service gets no reply before its own timeout.
  g_dbus_connection_add_filter(c, drop_incoming, nullptr, nullptr);
  return {};
}

std::expected<std::unique_ptr<PrivateKeyring>, std::string> PrivateKeyring::start(Mode mode) {
  // If launch fails, the unique_ptr destroys the partly launched keyring. Its destructor stops any
  // child already started, restores the environment and removes the folder.
  std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring(mode));
  if (auto launched = keyring->launch(); !launched) return std::unexpected(launched.error());
  return keyring;
}

// Records the previous value, or its absence, before changing it; the destructor replays these
// records in reverse.
void PrivateKeyring::set_env(const char* name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name);
  saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

std::expected<void, std::string> PrivateKeyring::launch() {
  std::error_code ec;
  // mkdtemp replaces XXXXXX in place, so on success pattern holds the created folder's path.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "tm-keyring-XXXXXX").string();
  if (ec || !mkdtemp(pattern.data())) {
    return std::unexpected("temporary folder: " + std::string(std::strerror(errno)));
  }
  root_ = pattern;
  const auto home = root_ / "home";
  const auto run = root_ / "run";
  for (const auto& dir : {home / ".local/share", home / ".config", home / ".cache", run}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("folder " + dir.string() + ": " + ec.message());
  }
  std::filesystem::permissions(run, std::filesystem::perms::owner_all, ec);

  std::string config = kBusConfig;
  // @RUN@ is five characters long. The bus then creates its listening socket inside run.
  config.replace(config.find("@RUN@"), 5, run.string());
  std::ofstream(root_ / "bus.conf") << config;

  // The daemons keep their files in the folder and cannot reach a display to
  // show a password prompt on; this process keeps its own environment.
  daemon_env_ = {
      {"HOME", home.string()},
      {"XDG_RUNTIME_DIR", run.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
  };

  // --print-address=3 makes dbus-daemon write its address on descriptor 3, which is read back as
  // Pipe::Extra. --nofork keeps the daemon itself as the child that stop ends.
  auto bus = Child::start({.argv = {"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(),
                                    "--nofork", "--nopidfile", "--print-address=3"},
                           .env = daemon_env_,
                           .in = Stream::null(),
                           .out = Stream::append_to(root_ / "bus.log"),
                           .err = Stream::to_output(),
                           .extra_output = 3});
  if (!bus) return std::unexpected(bus.error());
  bus_ = std::move(*bus);
  auto address = bus_->read_line(Pipe::Extra, kStartLimit);
  // An empty line fails as well, and the message carries the bus log.
  if (!address || address->empty()) {
    return std::unexpected("dbus-daemon: no address (" +
                           (address ? std::string("empty") : address.error()) +
                           "): " + read_file(root_ / "bus.log"));
  }
  bus_address_ = *address;
  // The address goes both to the daemons started later and to this process; set_env records the
  // old value so the destructor restores it.
  daemon_env_["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  set_env("DBUS_SESSION_BUS_ADDRESS", bus_address_);

  GError* error = nullptr;
  // A connection of its own to the private bus, authenticated as a client and registered as a bus
  // connection, kept apart from the shared session connection.
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) return std::unexpected("bus connection: " + take_error(error));
  // Closing this connection must not end the process.
  g_dbus_connection_set_exit_on_close(as_connection(connection_), FALSE);

  // The process's shared session connection would raise SIGTERM when the
  // bus goes away at tear-down; hold it and switch that off.
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session_bus_) return std::unexpected("session bus: " + take_error(error));
  g_dbus_connection_set_exit_on_close(as_connection(session_bus_), FALSE);

  // BusOnly stops here, so no secrets service exists on the bus at all.
  if (mode_ == Mode::BusOnly) return {};
  if (mode_ == Mode::Silent) return own_name_silently();

  // With a password on standard input the keyring makes its default
  // collection: an empty password is a line feed alone (no bytes at all mean
  // "no password", and then no login collection is made).
  const bool with_collection = mode_ == Mode::Keyring;
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  // Inserting at position 2 gives gnome-keyring-daemon --foreground --unlock --components=secrets.
  if (with_collection) argv.insert(argv.begin() + 2, "--unlock");
  auto keyring = Child::start({.argv = std::move(argv),
                               .env = daemon_env_,
                               .in = with_collection ? Stream::text("\n") : Stream::null(),
                               .out = Stream::append_to(root_ / "keyring.log"),
                               .err = Stream::to_output()});
  if (!keyring) return std::unexpected(keyring.error());
  keyring_ = std::move(*keyring);
  return wait_for_keyring();
}

std::expected<void, std::string> PrivateKeyring::wait_for_keyring() {
  auto* c = as_connection(connection_);
  // Polls every 10 ms until kStartLimit has passed. last keeps the most recent reason for the
  // failure message.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string last = "not started";
  while (std::chrono::steady_clock::now() < deadline) {
    // A daemon that has exited fails at once, with its log, instead of waiting out the deadline.
    if (keyring_->try_wait()) {
      return std::unexpected("gnome-keyring-daemon exited: " + read_file(root_ / "keyring.log"));
    }
    if (auto path = default_collection(c); !path) {
      last = path.error();
    } else if (mode_ == Mode::KeyringWithoutCollection) {
      return {};
    } else if (*path == "/") {
      last = "no default collection yet";
    } else if (auto locked =
                   get_property(c, path->c_str(), "org.freedesktop.Secret.Collection", "Locked");
               !locked) {
      last = locked.error();
    } else {
      const bool is_locked = g_variant_get_boolean(*locked);
      g_variant_unref(*locked);
      // Ready only once the collection exists and reports itself unlocked.
      if (!is_locked) return {};
      last = "default collection locked";
    }
    // Waiting on another process's start-up: there is no event to wait for
    // short of watching the bus, and polling keeps this simple.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected("gnome-keyring-daemon not ready: " + last + "; " +
                         read_file(root_ / "keyring.log"));
}

// A session of the service without transport encryption; its object path.
std::expected<std::string, std::string> open_plain_session(GDBusConnection* c) {
  // The plain algorithm takes an empty string as its input. The returned output variant is
  // discarded and only the session path is kept.
  auto reply = call(c, kSecretsName, kServicePath, kServiceInterface, "OpenSession",
                    g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* ignored = nullptr;
  const gchar* path = nullptr;
  g_variant_get(*reply, "(v&o)", &ignored, &path);
  g_variant_unref(ignored);
  std::string session = path;
  g_variant_unref(*reply);
  return session;
}

// Reads each item of the default collection in turn: its Label, its Attributes, and its secret
// through a plain session. The first failed read ends the loop and discards the items read so far,
// but the session is still closed before the failure is returned.
std::expected<std::vector<PrivateKeyring::Item>, std::string> PrivateKeyring::items() const {
  auto* c = as_connection(connection_);
  auto collection = default_collection(c);
  if (!collection) return std::unexpected(collection.error());
  if (*collection == "/") return std::unexpected(std::string("no default collection"));

  auto opened = open_plain_session(c);
  if (!opened) return std::unexpected(opened.error());
  const std::string session = *opened;

  std::vector<Item> result;
  std::string failure;
  auto item_paths =
      get_property(c, collection->c_str(), "org.freedesktop.Secret.Collection", "Items");
  if (!item_paths) failure = item_paths.error();
  if (item_paths) {
    GVariantIter iter;
    g_variant_iter_init(&iter, *item_paths);
    const gchar* path = nullptr;
    while (failure.empty() && g_variant_iter_next(&iter, "&o", &path)) {
      Item item;
      item.path = path;
      if (auto label = get_property(c, path, "org.freedesktop.Secret.Item", "Label"); label) {
        item.label = g_variant_get_string(*label, nullptr);
        g_variant_unref(*label);
      } else {
        failure = label.error();
        break;
      }
      if (auto attrs = get_property(c, path, "org.freedesktop.Secret.Item", "Attributes"); attrs) {
        GVariantIter a;
        g_variant_iter_init(&a, *attrs);
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        while (g_variant_iter_next(&a, "{&s&s}", &key, &value)) item.attributes[key] = value;
        g_variant_unref(*attrs);
      } else {
        failure = attrs.error();
        break;
      }
      auto secret = call(c, kSecretsName, path, "org.freedesktop.Secret.Item", "GetSecret",
                         g_variant_new("(o)", session.c_str()), "((oayays))");
      if (!secret) {
        failure = secret.error();
        break;
      }
      GVariant* bytes = nullptr;
      const gchar* content_type = nullptr;
      // The secret is (session, parameters, value, content type), and only the value bytes and the
      // content type are kept.
      g_variant_get(*secret, "((o@ay@ay&s))", nullptr, nullptr, &bytes, &content_type);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
      // An empty array may give a null pointer, hence the empty-string fallback with size 0.
      item.secret.assign(data ? data : "", size);
      item.content_type = content_type;
      g_variant_unref(bytes);
      g_variant_unref(*secret);
      result.push_back(std::move(item));
    }
    g_variant_unref(*item_paths);
  }
  // A failed Close is ignored; only the outcome of the reads decides the result.
  if (auto closed = call(c, kSecretsName, session.c_str(), "org.freedesktop.Secret.Session",
                         "Close", nullptr, "()");
      closed) {
    g_variant_unref(*closed);
  }
  if (!failure.empty()) return std::unexpected(failure);
  return result;
}

// Locks the default collection through the service's Lock call and discards the returned paths. A
// path of /, meaning no collection, is passed to Lock as it is.
std::expected<void, std::string> PrivateKeyring::lock_default_collection() const {
  auto* c = as_connection(connection_);
  auto collection = default_collection(c);
  if (!collection) return std::unexpected(collection.error());
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", collection->c_str());
  auto reply = call(c, kSecretsName, kServicePath, kServiceInterface, "Lock",
                    g_variant_new("(ao)", &paths), "(aoo)");
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

// Unlocks the default collection through gnome-keyring's internal interface. It sends a
// plain-session secret with empty parameters, a one-byte value and content type text/plain.
std::expected<void, std::string> PrivateKeyring::unlock_default_collection() const {
  auto* c = as_connection(connection_);
  auto collection = default_collection(c);
  if (!collection) return std::unexpected(collection.error());
  auto opened = open_plain_session(c);
  if (!opened) return std::unexpected(opened.error());
  const std::string session = *opened;

  // The password as the daemon was given it on standard input.
  GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 1, 1);
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  auto reply =
      call(c, kSecretsName, kServicePath,
           "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
           g_variant_new("(o(o@ay@ays))", collection->c_str(), session.c_str(), params, password,
                         "text/plain"),
           "()");
  // The session is closed before the unlock's result is examined, so it is closed on failure too.
  if (auto closed = call(c, kSecretsName, session.c_str(), "org.freedesktop.Secret.Session",
                         "Close", nullptr, "()");
      closed) {
    g_variant_unref(*closed);
  }
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

// SIGSTOP suspends the daemon without ending it, so calls to the secrets service go unanswered
// until it is continued.
std::expected<void, std::string> PrivateKeyring::freeze() const {
  if (!keyring_) return std::unexpected("no keyring runs");
  return keyring_->signal(SIGSTOP);
}

// Tears down in order: the keyring first, then the private connection and the bus, then the
// environment once the children are gone. The folder goes last, since the daemons keep their files
// in it.
PrivateKeyring::~PrivateKeyring() {
  // A frozen keyring sees the request to end once it runs again.
  if (keyring_) keyring_->stop(kStopGrace);
  if (connection_) {
    g_dbus_connection_close_sync(as_connection(connection_), nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (bus_) bus_->stop(kStopGrace);
  if (session_bus_) g_object_unref(session_bus_);
  // Restoring newest first means a variable set twice ends at the value it had before its first
  // change.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

namespace {
// The keyring that KeyringEnvironment started. It is null before a successful SetUp and after
// TearDown, and shared by every test in the process.
PrivateKeyring* g_current = nullptr;
}

void KeyringEnvironment::SetUp() {
  auto started = PrivateKeyring::start(mode_);
  // On failure ASSERT_TRUE returns from SetUp early, leaving keyring_ and g_current empty so
  // current() gives null.
  ASSERT_TRUE(started.has_value()) << "private keyring: " << started.error();
  keyring_ = std::move(*started);
  g_current = keyring_.get();
}

void KeyringEnvironment::TearDown() {
  // Cleared before the keyring is destroyed, so current() does not return a keyring being torn
  // down.
  g_current = nullptr;
  keyring_.reset();
}

PrivateKeyring* KeyringEnvironment::current() {
  return g_current;
}

}  // namespace tallowmarch::test
