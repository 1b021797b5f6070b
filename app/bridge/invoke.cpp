/*
 * Dispatches a page call by exact name through a fixed table in which each entry pairs a name, an
 * argument key and a handler whose signature fixes the argument's type. run reads and checks that
 * argument, then calls the handler. A missing or mistyped argument is answered with an error by
 * the reader itself, so the handler never runs. Handlers either answer inline, mostly with "null"
 * or a JSON text, or move the responder into a task (sign-in, update check, install) that answers
 * later. Commands that change settings are only queued to the worker; their effect shows in a
 * later published Status.
 */
#include "bridge/invoke.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/status_json.hpp"

namespace tallowmarch::app {
namespace {

using Json = nlohmann::json;

constexpr const char* kNull = "null";

// For example ("add_path", "path", "a string") gives "command add_path needs the argument path as
// a string".
std::string argument_error(std::string_view command, std::string_view key, std::string_view type) {
  return "command " + std::string(command) + " needs the argument " + std::string(key) + " as " +
         std::string(type);
}

// Null when args is not a JSON object (an array, a string or null) or has no such key; the pointer
// points into call.args.
const Json* argument(const PageCall& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// On nullopt the call has already been answered, so the caller must not respond again. A JSON
// number such as 1 is refused, not taken as true.
std::optional<bool> bool_argument(const PageCall& call, const char* key) {
  const Json* value = argument(call, key);
  if (value == nullptr || !value->is_boolean()) {
    call.respond(std::unexpected(argument_error(call.command, key, "a boolean")));
    return std::nullopt;
  }
  return value->get<bool>();
}

// The string's bytes become the path unchecked; add_path alone bounds its length.
std::optional<std::filesystem::path> path_argument(const PageCall& call, const char* key) {
  const Json* value = argument(call, key);
  if (value == nullptr || !value->is_string()) {
    call.respond(std::unexpected(argument_error(call.command, key, "a string")));
    return std::nullopt;
  }
  return std::filesystem::path(value->get_ref<const std::string&>());
}

// "null" means queued, not applied; the call is answered right after the command is sent.
void send_to_worker(const BridgeServices& services, const PageCall& call, Command command) {
  services.shared->send(std::move(command));
  call.respond(kNull);
}

// "null" before the first publish; otherwise the JSON text, or status_to_json's error text, for
// example for a path that is not valid UTF-8.
PageReply status_reply(const Shared& shared) {
  std::optional<Status> status = shared.status();
  if (!status) return kNull;
  return status_to_json(*status);
}

PageReply unit_reply(const Result<void>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().display());
  return kNull;
}

PageReply unit_reply(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return kNull;
}

// None gives "null"; otherwise the text is passed on unchanged, as already JSON.
std::string update_json(const UpdateInfoJson& info) {
  return info ? *info : kNull;
}

// The handlers, one per command; those with an argument get it typed and
// checked (see run below).

void status(const BridgeServices& services, PageCall& call) {
  call.respond(status_reply(*services.shared));
}

void start_sign_in(const BridgeServices& services, PageCall& call) {
  // The responder is moved out here, so nothing after this may use call.respond; the answer comes
  // later on the event-loop thread.
  sign_in(services.shared, services.opener, *services.loop, std::move(call.respond),
          services.sign_in_wait);
}

void sign_out(const BridgeServices& services, PageCall& call) {
  send_to_worker(services, call, Command{Command::SignOut{}});
}

void sync_now(const BridgeServices& services, PageCall& call) {
  // Repeated asks before the next publish send nothing more; the page gets "null" either way.
  services.shared->request_sync();
  call.respond(kNull);
}

void add_path(const BridgeServices& services, PageCall& call, std::filesystem::path path) {
  // Refused here, before a path of any length is queued and copied; the
  // worker applies the same bound and the one on the list's length.
  if (path.native().size() > kMaxPathLength) {
    call.respond(std::unexpected(*add_path_refusal(path, 0)));
    return;
  }
  send_to_worker(services, call, Command{Command::AddPath{std::move(path)}});
}

void remove_path(const BridgeServices& services, PageCall& call, std::filesystem::path path) {
  send_to_worker(services, call, Command{Command::RemovePath{std::move(path)}});
}

void set_share(const BridgeServices& services, PageCall& call, bool share) {
  send_to_worker(services, call, Command{Command::SetShare{share}});
}

void set_staging(const BridgeServices& services, PageCall& call, bool staging) {
  send_to_worker(services, call, Command{Command::SetStaging{staging}});
}

void set_auto_update(const BridgeServices& services, PageCall& call, bool auto_update) {
  send_to_worker(services, call, Command{Command::SetAutoUpdate{auto_update}});
}

void autostart(const BridgeServices& services, PageCall& call) {
  // An error reading the state answers "false", the same as disabled.
  auto on = services.autostart->is_enabled();
  call.respond(on && *on ? "true" : "false");
}

void set_autostart(const BridgeServices& services, PageCall& call, bool enabled) {
  call.respond(unit_reply(enabled ? services.autostart->enable() : services.autostart->disable()));
}

void update_ready(const BridgeServices& services, PageCall& call) {
  call.respond(update_json(services.updates->ready_update_info()));
}

void check_update(const BridgeServices& services, PageCall& call) {
  // The responder moves into the callback, which runs once, perhaps on another thread; with
  // NoSelfUpdate it runs before check_and_download returns.
  services.updates->check_and_download(
      [respond = std::move(call.respond)](std::expected<UpdateInfoJson, std::string> outcome) {
        if (!outcome) {
          respond(std::unexpected(outcome.error()));
        } else {
          respond(update_json(*outcome));
        }
      });
}

void install_update(const BridgeServices& services, PageCall& call) {
  services.updates->install_update(
      [respond = std::move(call.respond)](std::expected<void, std::string> outcome) {
        respond(unit_reply(outcome));
      });
}

// A handler pointer with the checked argument, if any, appended after the call.
template <typename... Args>
using Handler = void (*)(const BridgeServices&, PageCall&, Args...);

struct CommandEntry {
  std::string_view name;
  // The one keyed argument the handler takes; empty for none.
  const char* key;
  // The alternative held decides in run which kind of argument is read with key.
  std::variant<Handler<>, Handler<bool>, Handler<std::filesystem::path>> handler;
};

// Searched in order by exact name. A new command needs a handler of one of the three signatures
// and an entry here; key is read only for the bool and path handlers.
constexpr CommandEntry kCommands[] = {
    {"status", "", status},
    {"sign_in", "", start_sign_in},
    {"sign_out", "", sign_out},
    {"sync_now", "", sync_now},
    {"add_path", "path", add_path},
    {"remove_path", "path", remove_path},
    {"set_share", "share", set_share},
    {"set_staging", "staging", set_staging},
    {"set_auto_update", "autoUpdate", set_auto_update},
    {"autostart", "", autostart},
    {"set_autostart", "enabled", set_autostart},
    {"update_ready", "", update_ready},
    {"check_update", "", check_update},
    {"install_update", "", install_update},
};

void run(const CommandEntry& entry, const BridgeServices& services, PageCall& call) {
  std::visit(
      [&](auto handler) {
        using H = decltype(handler);
        if constexpr (std::is_same_v<H, Handler<>>) {
          handler(services, call);
        } else if constexpr (std::is_same_v<H, Handler<bool>>) {
          if (auto value = bool_argument(call, entry.key)) handler(services, call, *value);
        } else {
          // The path is moved into the handler, which then moves it into the queued command.
          if (auto path = path_argument(call, entry.key)) handler(services, call, *std::move(path));
        }
      },
      entry.handler);
}

}  // namespace

// Taken by value so that handlers can move the responder out of it; an unknown name returns false
// with the call unanswered.
bool invoke_handler(const BridgeServices& services, PageCall call) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == call.command) {
      run(entry, services, call);
      return true;
    }
  }
  return false;
}

}  // namespace tallowmarch::app
