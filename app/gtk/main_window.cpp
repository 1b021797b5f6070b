/*
 * Builds window "main" around a shared WindowState that owns the GTK window, the WebKit view, its
 * ephemeral context and content manager, and the page bridge. MainWindow::create checks the
 * bundle, builds the state and wraps it in GtkMainWindow, which only forwards calls. Page messages
 * reach dispatch through the bridge: built-in commands run here and the rest go to the invoke
 * handler. Events from any thread are carried to the event loop and queued until the current
 * document finishes loading. Signal handlers keep destroyed_ and page_loaded_ in step with GTK and
 * WebKit.
 */
#include "gtk/main_window.hpp"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <utility>

#include <webkit2/webkit2.h>

#include "config/policy.hpp"
#include "gtk/builtins.hpp"
#include "gtk/event_loop.hpp"
#include "gtk/folder_dialog.hpp"
#include "gtk/glib_error.hpp"
#include "gtk/navigation.hpp"
#include "gtk/page_bridge.hpp"
#include "gtk/page_scheme.hpp"

namespace tallowmarch::app {
namespace {

// The window's state, shared with the tasks that reach the event loop later:
// they hold it weakly and do nothing once the window is gone.
class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  // Only the label is kept from the settings; build reads the rest once.
  WindowState(const WindowSettings& settings, MainWindow::Handlers handlers)
      : label_(settings.label), handlers_(std::move(handlers)) {}
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  void build(GtkApplication* application, const WindowSettings& settings, const PageTable& pages) {
    // WebKit would keep its stores in the folder named like the program, under
    // the user's data folder: the data folder itself. The page keeps nothing
    // of its own there, so nothing of WebKit's is kept on disk at all.
    context_ = webkit_web_context_new_ephemeral();
    // The scheme is registered on the context before any view uses it, so the first load below can
    // resolve page addresses.
    register_page_scheme(context_, pages);
    content_ = webkit_user_content_manager_new();
    // The bridge's callback holds a raw pointer, which is why the destructor resets the bridge
    // before anything else.
    bridge_.emplace(content_, [this](PageMessage message, Responder respond) {
      dispatch(std::move(message), std::move(respond));
    });

    // ref_sink gives the state its own reference to the window and to the view; the destructor
    // releases both after the widget is destroyed.
    window_ = GTK_WIDGET(g_object_ref_sink(
        g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", application, nullptr)));
    gtk_window_set_title(GTK_WINDOW(window_), std::string(settings.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    view_ = GTK_WIDGET(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                      "user-content-manager", content_, nullptr)));
    gtk_widget_set_size_request(view_, settings.min_width, settings.min_height);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_show(view_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

    // With settings.url "index.html", the view loads kPageOrigin followed by "/index.html".
    const std::string url = fmt::format("{}/{}", kPageOrigin, settings.url);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  }

  ~WindowState() {
    bridge_.reset();
    // Handlers are disconnected first, so that destroying the window below fires no on_destroy or
    // other callback into this object while it is torn down.
    for (gpointer object : {static_cast<gpointer>(view_), static_cast<gpointer>(window_)}) {
      if (object != nullptr) g_signal_handlers_disconnect_by_data(object, this);
    }
    // A window GTK has already destroyed (on_destroy set destroyed_) is not destroyed a second
    // time.
    if (window_ != nullptr && !destroyed_) gtk_widget_destroy(window_);
    for (gpointer object : {static_cast<gpointer>(view_), static_cast<gpointer>(window_),
                            static_cast<gpointer>(content_), static_cast<gpointer>(context_)}) {
      if (object != nullptr) g_object_unref(object);
    }
  }

  void show() {
    if (destroyed_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void hide() {
    if (!destroyed_) gtk_widget_hide(window_);
  }

  GtkWindow* gtk_window() { return GTK_WINDOW(window_); }

  void emit(std::string_view name, std::string json) {
    // The script is built on the calling thread. The task holds the state weakly and does nothing
    // once the window object is gone.
    on_event_loop([weak = weak_from_this(), script = event_script(name, json)]() mutable {
      if (auto self = weak.lock()) self->deliver(std::move(script));
    });
  }

  void run_script(std::string body,
                  std::function<void(std::expected<std::string, std::string>)> done) {
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    if (destroyed_) {
      done(std::unexpected(std::string("the window is gone")));
      return;
    }
    // The callback moves to the heap as user data. The finish callback takes it back into a
    // unique_ptr, so it is freed on success and on failure alike.
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Done> done(static_cast<Done*>(p));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            (*done)(std::unexpected(take_error(error, "the script failed")));
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          // When no JSON text comes back, the result reads as "null".
          std::string text = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
          (*done)(std::move(text));
        },
        new Done(std::move(done)));
  }

 private:
  // Events that arrive while a document loads wait for it to finish loading,
  // so that the listeners its script registers at start receive them.
  void deliver(std::string script) {
    if (destroyed_) return;
    if (!page_loaded_) {
      waiting_events_.push_back(std::move(script));
      return;
    }
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void dispatch(PageMessage message, Responder respond) {
    // Built-ins receive the window's label, the URI now shown (empty when there is none), the GTK
    // window and the state's folder dialog.
    if (is_builtin(message.command)) {
      const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
      run_builtin(message.command, message.args,
                  {.label = label_,
                   .page = page != nullptr ? page : "",
                   .window = GTK_WINDOW(window_),
                   .dialog = dialog_},
                  std::move(respond));
      return;
    }
    // The arguments are moved into the call but the responder is copied. That way it can still
    // reject the call below when the handler reports it unhandled, e.g. "command save not found".
    const bool handled =
        handlers_.invoke &&
        handlers_.invoke(PageCall{message.command, std::move(message.args), respond});
    if (!handled) respond(std::unexpected(fmt::format("command {} not found", message.command)));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowState*>(data);
    WindowEvent event{.kind = WindowEvent::Kind::CloseRequested};
    if (self->handlers_.on_event) self->handlers_.on_event(event);
    // TRUE stops GTK from destroying the window when a handler has set close_prevented.
    return event.close_prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    static_cast<WindowState*>(data)->destroyed_ = true;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowState*>(data);
    // A new load marks the page unloaded, so events queue until this document finishes.
    if (event == WEBKIT_LOAD_STARTED) self->page_loaded_ = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->page_loaded_ = true;
    // The queue is swapped out before replaying, so each waiting script runs once, in arrival
    // order, against the loaded page.
    std::deque<std::string> waiting = std::exchange(self->waiting_events_, {});
    for (std::string& script : waiting) self->deliver(std::move(script));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    return decide_navigation(decision, type,
                             static_cast<WindowState*>(data)->handlers_.open_external);
  }

  std::string label_;
  MainWindow::Handlers handlers_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  // Set by the destroy signal. The widgets stay referenced, but the methods no longer touch them
  // once it is true.
  bool destroyed_ = false;
  bool page_loaded_ = false;
  FolderDialog dialog_;
  std::optional<PageBridge> bridge_;
  std::deque<std::string> waiting_events_;
};

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

  void show() override { state_->show(); }
  void hide() override { state_->hide(); }
  GtkWindow* gtk_window() override { return state_->gtk_window(); }
  void emit(std::string_view name, std::string json) override {
    state_->emit(name, std::move(json));
  }
  void run_script(std::string body,
                  std::function<void(std::expected<std::string, std::string>)> done) override {
    state_->run_script(std::move(body), std::move(done));
  }

 private:
  std::shared_ptr<WindowState> state_;
};

}  // namespace

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    GtkApplication* application, const WindowSettings& settings, const PageTable& pages,
    Handlers handlers) {
  // A bundle with no file at "/" is refused before any widget is made.
  if (find_page_file(pages, "/").file == nullptr) {
    return std::unexpected(std::string("the page bundle has no index.html"));
  }
  // The state is shared so that queued tasks can hold it weakly; the returned window keeps it
  // alive.
  auto state = std::make_shared<WindowState>(settings, std::move(handlers));
  state->build(application, settings, pages);
  return std::make_unique<GtkMainWindow>(std::move(state));
}

}  // namespace tallowmarch::app
