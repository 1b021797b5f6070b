#include "gtk/main_window.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <utility>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>
#include <tallowmarch/log.hpp>

#include "config/identity.hpp"
#include "config/log_targets.hpp"
#include "config/permissions.hpp"
#include "config/policy.hpp"
#include "gtk/event_loop.hpp"
#include "gtk/glib_error.hpp"
#include "gtk/page_scheme.hpp"

namespace tallowmarch::app {
namespace {

constexpr std::string_view kLogTarget = log_target::kShell;
// The page module's names (ui/src/bridge.ts).
constexpr const char* kHandlerName = "tallowmarch";
constexpr std::string_view kEventFunction = "window.__tallowmarchEvent";

// A JavaScript string literal of any text: JSON-encoded with every
// non-ASCII character escaped, so U+2028 and U+2029 cannot end it either.
std::string js_string_literal(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One open page call. It is answered exactly once, on the event loop; when
// every copy of its Responder is dropped unanswered, the call is rejected so
// that the page's promise settles.
class OpenCall {
 public:
  OpenCall(std::string command, WebKitScriptMessageReply* reply, JSCContext* context)
      : command_(std::move(command)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  OpenCall(const OpenCall&) = delete;
  OpenCall& operator=(const OpenCall&) = delete;
  ~OpenCall() { answer(std::unexpected(fmt::format("{} ended without an answer", command_))); }

  void answer(PageReply reply) {
    if (answered_.exchange(true)) return;
    on_event_loop([reply_object = reply_, context = context_, reply = std::move(reply)] {
      if (reply) {
        JSCValue* value = jsc_value_new_string(context, reply->c_str());
        webkit_script_message_reply_return_value(reply_object, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply_object, reply.error().c_str());
      }
      webkit_script_message_reply_unref(reply_object);
      g_object_unref(context);
    });
  }

 private:
  std::string command_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_ = false;
};

Responder responder_for(std::shared_ptr<OpenCall> call) {
  return [call = std::move(call)](PageReply reply) { call->answer(std::move(reply)); };
}

std::string take_string(char* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

struct PageMessage {
  std::string command;
  nlohmann::json args;
};

// A JavaScript string whole: a NUL inside does not end it.
std::string take_bytes(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string copy = data != nullptr ? std::string(data, size) : std::string();
  g_bytes_unref(bytes);
  return copy;
}

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::expected<PageMessage, std::string> read_call(JSCValue* message) {
  constexpr std::string_view kShape = "a page call is an object {command: string, args: object}";
  if (!jsc_value_is_object(message)) return std::unexpected(std::string(kShape));
  JSCValue* command = jsc_value_object_get_property(message, "command");
  JSCValue* args = jsc_value_object_get_property(message, "args");
  std::expected<PageMessage, std::string> result = std::unexpected(std::string(kShape));
  if (jsc_value_is_string(command)) {
    PageMessage read{.command = take_bytes(command), .args = nlohmann::json::object()};
    if (!jsc_value_is_undefined(args)) {
      read.args = nlohmann::json::parse(take_string(jsc_value_to_json(args, 0)), nullptr, false);
    }
    if (has_control_character(read.command)) {
      result =
          std::unexpected(std::string("a page call's command is a name without control "
                                      "characters"));
    } else if (read.args.is_object()) {
      result = std::move(read);
    }
  }
  g_object_unref(command);
  g_object_unref(args);
  return result;
}

// The handler is there in every frame of the view, so a message tells its
// frame by the envelope that only the top frame's user script adds: the
// window's secret, which no other frame's script can read. A frame of
// another origin cannot reach the top frame's objects at all; one of the
// page's own origin can, but that is the page itself calling.
std::expected<PageMessage, std::string> read_message(JSCValue* message, std::string_view secret) {
  std::optional<std::string> frame;
  JSCValue* inner = nullptr;
  if (jsc_value_is_object(message)) {
    JSCValue* value = jsc_value_object_get_property(message, "frame");
    if (jsc_value_is_string(value)) frame = take_bytes(value);
    g_object_unref(value);
    inner = jsc_value_object_get_property(message, "message");
  }
  if (frame == secret) {
    auto read = read_call(inner);
    g_object_unref(inner);
    return read;
  }
  // Refused as a built-in command is: with the permission text.
  auto read = read_call(frame ? inner : message);
  if (inner != nullptr) g_object_unref(inner);
  if (!read) return read;
  return std::unexpected(fmt::format("{} not allowed", read->command));
}

std::string random_secret() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Adds the envelope to every call of the top frame. Run before any script
// of the page, in the top frame only. The handler's script object is only
// cached weakly by WebKit: held from the window, it stays the one that
// carries the envelope instead of being made anew without it.
std::string envelope_script(std::string_view secret) {
  return fmt::format(R"js((() => {{
  const handler = window.webkit.messageHandlers.{0};
  const post = handler.postMessage.bind(handler);
  const frame = {1};
  Object.defineProperty(window, Symbol(), {{value: handler}});
  Object.defineProperty(handler, 'postMessage', {{
    value: (message) => post({{frame, message}}),
    writable: false,
    configurable: false,
  }});
}})();)js",
                     kHandlerName, js_string_literal(secret));
}

// The window's state, shared with the tasks that reach the event loop later:
// they hold it weakly and do nothing once the window is gone.
class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  WindowState(const WindowSettings& settings, MainWindow::Handlers handlers)
      : label_(settings.label), handlers_(std::move(handlers)) {}
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  void build(GtkApplication* application, const WindowSettings& settings, const PageTable& pages) {
    // WebKit would keep its stores in the folder named like the program, under
    // the user's data folder: the data folder itself. The page keeps nothing
    // of its own there, so nothing of WebKit's is kept on disk at all.
    context_ = webkit_web_context_new_ephemeral();
    register_page_scheme(context_, pages);
    content_ = webkit_user_content_manager_new();
    WebKitUserScript* envelope = webkit_user_script_new(
        envelope_script(secret_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, envelope);
    webkit_user_script_unref(envelope);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                           nullptr);
    g_signal_connect(content_,
                     fmt::format("script-message-with-reply-received::{}", kHandlerName).c_str(),
                     G_CALLBACK(on_message), this);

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

    const std::string url = fmt::format("{}/{}", kPageOrigin, settings.url);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  }

  ~WindowState() {
    for (gpointer object : {static_cast<gpointer>(content_), static_cast<gpointer>(view_),
                            static_cast<gpointer>(window_)}) {
      if (object != nullptr) g_signal_handlers_disconnect_by_data(object, this);
    }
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
    std::string script = fmt::format("{0} && {0}({1}, {2})", kEventFunction,
                                     js_string_literal(name), js_string_literal(json));
    on_event_loop([weak = weak_from_this(), script = std::move(script)]() mutable {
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
    if (message.command.find('.') != std::string::npos) {
      run_builtin(message.command, message.args, std::move(respond));
      return;
    }
    const bool handled =
        handlers_.invoke &&
        handlers_.invoke(PageCall{message.command, std::move(message.args), respond});
    if (!handled) respond(std::unexpected(fmt::format("command {} not found", message.command)));
  }

  void run_builtin(const std::string& command, const nlohmann::json& args, Responder respond) {
    const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    if (auto allowed = check_builtin_call(command, label_, page != nullptr ? page : ""); !allowed) {
      respond(std::unexpected(std::move(allowed.error())));
    } else if (command == "app.version") {
      respond(json_string(kVersion));
    } else if (command == "app.name") {
      respond(json_string(kProductName));
    } else if (command == "dialog.open") {
      open_dialog(args, std::move(respond));
    } else {
      respond(std::unexpected(fmt::format("{} is not available in this build", command)));
    }
  }

  void open_dialog(const nlohmann::json& args, Responder respond) {
    const auto directory = args.find("directory");
    const auto title = args.find("title");
    if ((directory != args.end() && !directory->is_boolean()) ||
        (title != args.end() && !title->is_string())) {
      respond(
          std::unexpected(std::string("dialog.open takes {directory: boolean, title: string}")));
      return;
    }
    // One at a time: each call would open another modal chooser on top.
    if (dialog_open_) {
      respond(std::unexpected(std::string("A folder dialog is already open")));
      return;
    }
    const bool folder = directory != args.end() && directory->get<bool>();
    const std::string caption = title != args.end() ? title->get<std::string>() : "";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        caption.c_str(), GTK_WINDOW(window_),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    dialog_open_ = true;
    Responder answer_and_close = [weak = weak_from_this(),
                                  respond = std::move(respond)](PageReply reply) {
      if (auto self = weak.lock()) self->dialog_open_ = false;
      respond(std::move(reply));
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
          Responder& answer = *static_cast<Responder*>(p);
          if (response != GTK_RESPONSE_ACCEPT) {
            answer("null");
          } else {
            char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            const bool local = chosen != nullptr;
            const std::string path = take_string(chosen);
            if (!local) {
              answer(std::unexpected(std::string("the chosen place is not a local folder")));
            } else if (g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
              answer(json_string(path));
            } else {
              answer(std::unexpected(std::string("the chosen path is not valid UTF-8")));
            }
          }
          g_object_unref(dialog);
        }),
        new Responder(std::move(answer_and_close)),
        [](gpointer p, GClosure*) { delete static_cast<Responder*>(p); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WindowState*>(data);
    auto read = read_message(message, self->secret_);
    auto call = std::make_shared<OpenCall>(read ? read->command : std::string("page call"), reply,
                                           jsc_value_get_context(message));
    if (!read) {
      call->answer(std::unexpected(read.error()));
      return TRUE;
    }
    self->dispatch(std::move(*read), responder_for(std::move(call)));
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowState*>(data);
    WindowEvent event{.kind = WindowEvent::Kind::CloseRequested};
    if (self->handlers_.on_event) self->handlers_.on_event(event);
    return event.close_prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    static_cast<WindowState*>(data)->destroyed_ = true;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowState*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->page_loaded_ = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->page_loaded_ = true;
    std::deque<std::string> waiting = std::exchange(self->waiting_events_, {});
    for (std::string& script : waiting) self->deliver(std::move(script));
  }

  // Only documents of the page origin load in the view; a web address the
  // player follows goes to `open_external`, every other navigation is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<WindowState*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const bool web_address = uri.starts_with("https://") || uri.starts_with("http://");
    if (web_address && webkit_navigation_action_is_user_gesture(action) &&
        self->handlers_.open_external) {
      self->handlers_.open_external(uri);
    } else {
      tallowmarch::log::debug(kLogTarget, fmt::format("navigation to {} refused", uri));
    }
    return TRUE;
  }

  std::string label_;
  const std::string secret_ = random_secret();
  MainWindow::Handlers handlers_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  bool destroyed_ = false;
  bool page_loaded_ = false;
  bool dialog_open_ = false;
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
  if (find_page_file(pages, "/").file == nullptr) {
    return std::unexpected(std::string("the page bundle has no index.html"));
  }
  auto state = std::make_shared<WindowState>(settings, std::move(handlers));
  state->build(application, settings, pages);
  return std::make_unique<GtkMainWindow>(std::move(state));
}

}  // namespace tallowmarch::app
