#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "bridge/page_call.hpp"

namespace tallowmarch::app {

// A call the page's top frame made: a command name without control
// characters and its arguments, a JSON object.
struct PageMessage {
  std::string command;
  nlohmann::json args;
};

// The window's end of the page bridge: a script message handler with reply
// that takes the calls of the page's top frame, each answered exactly once.
// A message of any other frame, or one not shaped like a call, is rejected
// without reaching `on_call`. Event-loop thread.
class PageBridge {
 public:
  using OnCall = std::function<void(PageMessage, Responder)>;

  // Registers the handler in `content` and the script that marks the top
  // frame's messages, before any document loads.
  PageBridge(WebKitUserContentManager* content, OnCall on_call);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data);

  WebKitUserContentManager* content_;
  const std::string secret_;
  OnCall on_call_;
};

// The script that hands event `name` with its JSON to every listener of it
// in the page; a page without the bridge's module ignores it.
std::string event_script(std::string_view name, std::string_view json);

// A reply that is one string, as JSON text.
std::string json_string(std::string_view text);

}  // namespace tallowmarch::app
