#include "gtk/gtk_shell.hpp"

#include <fmt/format.h>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include <gtk/gtk.h>

#include <tallowmarch/log.hpp>

#include "config/identity.hpp"
#include "config/log_targets.hpp"
#include "config/page_files.hpp"
#include "config/window.hpp"
#include "gtk/event_loop.hpp"
#include "gtk/glib_error.hpp"
#include "gtk/sni_tray.hpp"

namespace tallowmarch::app {
namespace {

constexpr std::string_view kTarget = log_target::kShell;

ShellExtension& shell_extension() {
  static ShellExtension extension;
  return extension;
}

class GtkShell final : public Shell {
 public:
  GtkShell(std::vector<std::string> arguments, ShellHooks hooks, InstanceGuard guard)
      : arguments_(std::move(arguments)), hooks_(std::move(hooks)), guard_(std::move(guard)) {}

  ~GtkShell() override {
    if (application_ != nullptr) g_object_unref(application_);
  }

  std::expected<int, std::string> run() {
    // GApplication cannot be unique without a session bus: it would refuse to
    // start. Then every launch runs on its own.
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    GError* error = nullptr;
    std::string no_bus;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
      g_object_unref(bus);
    } else {
      no_bus = take_error(error, "unknown error");
      flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    }
    const std::string id(kApplicationId);
    application_ = gtk_application_new(id.c_str(), flags);
    g_signal_connect(application_, "command-line", G_CALLBACK(&GtkShell::command_line_cb), this);

    if (guard_.held_elsewhere) {
      // Only a running instance on this bus can take the command line; on
      // another bus, or with none, this launch must not become a second one.
      const bool handed_over =
          no_bus.empty() && g_application_register(G_APPLICATION(application_), nullptr, nullptr) &&
          g_application_get_is_remote(G_APPLICATION(application_));
      if (!handed_over) {
        std::fputs("Tallowmarch is already running\n", stderr);
        return 1;
      }
    } else if (!no_bus.empty()) {
      log::warn(kTarget,
                fmt::format("no session bus ({}): running without a tray icon; the instance lock "
                            "keeps it single",
                            no_bus));
    }

    std::vector<char*> argv;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(application_),
                                         static_cast<int>(argv.size() - 1), argv.data());
    timers_.stop();
    if (failure_) return std::unexpected(*failure_);
    return exit_code_.has_value() ? *exit_code_ : status;
  }

  void show_main_window() override {
    if (window_) window_->show();
  }
  void hide_main_window() override {
    if (window_) window_->hide();
  }
  void show_main_window_minimized() override {
    if (!window_) return;
    // Iconified before it maps, so that it appears minimised, not flashing up.
    gtk_window_iconify(window_->gtk_window());
    gtk_widget_show(GTK_WIDGET(window_->gtk_window()));
  }
  bool main_window_hidden() const override {
    return !window_ || !gtk_widget_get_visible(GTK_WIDGET(window_->gtk_window()));
  }
  bool tray_host_present() const override { return tray_host_present_; }

  std::expected<void, std::string> build_tray(TraySpec spec) override {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
    if (bus == nullptr) return {};  // warned at start: no session bus
    const std::string id = spec.id;
    auto tray = SniTray::create(bus, std::move(spec),
                                SniTray::Handlers{[this](const std::string& item) {
                                                    if (hooks_.on_tray_menu_event)
                                                      hooks_.on_tray_menu_event(*this, item);
                                                  },
                                                  [this](const TrayIconEvent& event) {
                                                    if (hooks_.on_tray_icon_event)
                                                      hooks_.on_tray_icon_event(*this, event);
                                                  },
                                                  [this](bool present) { host_changed(present); }});
    if (!tray) return std::unexpected(tray.error());
    tray_ = *std::move(tray);
    {
      std::lock_guard lock(tray_id_lock_);
      tray_id_ = id;
    }
    return {};
  }

  bool set_tray_tooltip(std::string_view id, std::string text) override {
    {
      std::lock_guard lock(tray_id_lock_);
      if (!tray_id_ || *tray_id_ != id) return false;
    }
    on_event_loop([this, text = std::move(text)]() mutable {
      if (tray_) tray_->set_tooltip(std::move(text));
    });
    return true;
  }

  void insert_tray_item(std::size_t position, TrayMenuItem item) override {
    if (tray_) tray_->insert_item(position, std::move(item));
  }

  void remove_tray_item(std::string_view id) override {
    if (tray_) tray_->remove_items(std::string(id));
  }

  void emit(std::string_view name, std::string json) override {
    if (window_) window_->emit(name, std::move(json));
  }

  void post(std::function<void()> task) override { on_event_loop(std::move(task)); }
  void repeat(std::chrono::milliseconds interval, std::function<bool()> task) override {
    timers_.repeat(interval, std::move(task));
  }

  void exit(int code) override {
    on_event_loop([this, code] {
      exit_code_ = code;
      g_application_quit(G_APPLICATION(application_));
    });
  }

  // The hand-over of the guard lives here alone: the application's name on
  // the session bus is the guard, given up, looked up and taken back with the
  // bus daemon's own calls (thread-safe, so the installer's thread may make
  // them).
  bool release_single_instance() override {
    const bool lock_released = guard_.release && guard_.release();
    auto reply = call_bus("ReleaseName", g_variant_new("(s)", std::string(kApplicationId).c_str()),
                          G_VARIANT_TYPE("(u)"), "give up");
    constexpr guint32 kReleased = 1;  // DBUS_RELEASE_NAME_REPLY_RELEASED
    return (reply && *reply == kReleased) || lock_released;
  }

  std::optional<int> single_instance_holder() override {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
    if (bus == nullptr) return guard_.holder ? guard_.holder() : std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", std::string(kApplicationId).c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;  // nobody holds the name
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<int>(pid);
  }

  bool reclaim_single_instance() override {
    if (guard_.reclaim && !guard_.reclaim()) {
      log::warn(kTarget, "couldn't take the instance lock back: another program holds it");
    }
    constexpr guint32 kDoNotQueue = 4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
    auto reply = call_bus("RequestName",
                          g_variant_new("(su)", std::string(kApplicationId).c_str(), kDoNotQueue),
                          G_VARIANT_TYPE("(u)"), "take back");
    if (!reply) return false;
    constexpr guint32 kPrimary = 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    constexpr guint32 kAlready = 4;  // DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER
    if (*reply != kPrimary && *reply != kAlready) {
      log::warn(kTarget, "couldn't take the single-instance name back: another program holds it");
      return false;
    }
    return true;
  }

  const std::vector<std::string>& arguments() const override { return arguments_; }

 private:
  // One call to the bus daemon about the application's name; its unsigned
  // answer, or none (warned) when there is no bus or the call failed.
  std::optional<guint32> call_bus(const char* method, GVariant* parameters,
                                  const GVariantType* type, std::string_view what) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
    if (bus == nullptr) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      log::warn(kTarget, fmt::format("couldn't {} the single-instance name: {}", what,
                                     take_error(error, "unknown error")));
      return std::nullopt;
    }
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    return outcome;
  }

  static int command_line_cb(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    return static_cast<GtkShell*>(self)->on_command_line(command_line);
  }

  int on_command_line(GApplicationCommandLine* command_line) {
    if (started_) {
      // Another launch: it exits with the 0 returned here.
      std::vector<std::string> arguments;
      int argc = 0;
      gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
      for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
      g_strfreev(argv);
      const gchar* cwd = g_application_command_line_get_cwd(command_line);
      if (hooks_.on_second_instance) {
        hooks_.on_second_instance(*this, arguments, cwd != nullptr ? cwd : "");
      }
      return 0;
    }
    started_ = true;
    if (auto started = start(); !started) {
      failure_ = started.error();
      g_application_quit(G_APPLICATION(application_));
      return 1;
    }
    // The window may stay hidden: the program lives in the tray until Quit.
    g_application_hold(G_APPLICATION(application_));
    return 0;
  }

  std::expected<void, std::string> start() {
    // The installed icon carries the identifier as its name.
    gtk_window_set_default_icon_name(std::string(kApplicationId).c_str());
    auto window = MainWindow::create(
        application_, kMainWindow, embedded_pages(),
        MainWindow::Handlers{[this](WindowEvent& event) {
                               if (hooks_.on_window_event) hooks_.on_window_event(*this, event);
                             },
                             [this](PageCall call) {
                               return hooks_.invoke ? hooks_.invoke(std::move(call)) : false;
                             },
                             [this](std::string url) {
                               if (hooks_.open_link) hooks_.open_link(url);
                             }});
    if (!window) return std::unexpected(window.error());
    window_ = *std::move(window);
    if (shell_extension()) {
      shell_extension()(g_application_get_dbus_connection(G_APPLICATION(application_)), *window_,
                        *this);
    }
    if (!hooks_.setup) return {};
    if (auto ok = hooks_.setup(*this); !ok) {
      return std::unexpected(fmt::format("setup failed: {}", ok.error()));
    }
    // Without a bus there is no tray, and no host will ever come.
    if (!tray_) on_event_loop([this] { host_changed(false); });
    return {};
  }

  void host_changed(bool present) {
    tray_host_present_ = present;
    if (hooks_.on_tray_host_changed) hooks_.on_tray_host_changed(*this, present);
  }

  std::vector<std::string> arguments_;
  ShellHooks hooks_;
  InstanceGuard guard_;
  GtkApplication* application_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<SniTray> tray_;
  std::mutex tray_id_lock_;
  std::optional<std::string> tray_id_;
  bool started_ = false;
  bool tray_host_present_ = false;
  std::optional<int> exit_code_;
  std::optional<std::string> failure_;
  LoopTimers timers_;
};

}  // namespace

std::expected<void, std::string> prepare_desktop() {
  // GLib finds the desktop's bus by its address, else at the runtime
  // folder's "bus"; past both it would start a bus of its own through
  // dbus-launch, which outlives the program, and the credential store's
  // lookup on it waits for a service that never comes. An address no
  // transport takes makes every bus lookup fail at once instead.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    const std::string socket = runtime != nullptr ? std::string(runtime) + "/bus" : std::string();
    if (socket.empty() || !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
      g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    }
  }
  // The window's class is the identifier whatever the executable is called,
  // so that a desktop ties the window to the installed desktop entry.
  g_set_prgname(std::string(kApplicationId).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
      return std::unexpected(std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
    }
    return std::unexpected(fmt::format("cannot open the display {}",
                                       display != nullptr && *display != '\0' ? display : wayland));
  }
  return {};
}

std::expected<int, std::string> run_gtk_shell(std::vector<std::string> arguments, ShellHooks hooks,
                                              InstanceGuard guard) {
  // Never destroyed: the worker's publisher holds on to the shell until the
  // process ends, which it does right after this returns.
  auto* shell = new GtkShell(std::move(arguments), std::move(hooks), std::move(guard));
  return shell->run();
}

void install_shell_extension(ShellExtension extension) {
  shell_extension() = std::move(extension);
}

}  // namespace tallowmarch::app
