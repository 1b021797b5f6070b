#include "gtk/page_bridge.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "gtk/event_loop.hpp"
#include "gtk/glib_string.hpp"

namespace tallowmarch::app {
namespace {

// The page module's names (ui/src/bridge.ts).
constexpr const char* kHandlerName = "tallowmarch";
constexpr std::string_view kEventFunction = "window.__tallowmarchEvent";

// A JavaScript string literal of any text: JSON-encoded with every
// non-ASCII character escaped, so U+2028 and U+2029 cannot end it either.
std::string js_string_literal(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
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

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* content, OnCall on_call)
    : content_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content))),
      secret_(random_secret()),
      on_call_(std::move(on_call)) {
  WebKitUserScript* envelope =
      webkit_user_script_new(envelope_script(secret_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, envelope);
  webkit_user_script_unref(envelope);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                         nullptr);
  g_signal_connect(content_,
                   fmt::format("script-message-with-reply-received::{}", kHandlerName).c_str(),
                   G_CALLBACK(on_message), this);
}

PageBridge::~PageBridge() {
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  auto read = read_message(message, self->secret_);
  auto call = std::make_shared<OpenCall>(read ? read->command : std::string("page call"), reply,
                                         jsc_value_get_context(message));
  if (!read) {
    call->answer(std::unexpected(read.error()));
    return TRUE;
  }
  self->on_call_(std::move(*read), responder_for(std::move(call)));
  return TRUE;
}

std::string event_script(std::string_view name, std::string_view json) {
  return fmt::format("{0} && {0}({1}, {2})", kEventFunction, js_string_literal(name),
                     js_string_literal(json));
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tallowmarch::app
