#include "bridge/invoke.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

#include "bridge/status_json.hpp"

namespace tallowmarch::app {
namespace {

using Json = nlohmann::json;

constexpr const char* kNull = "null";

std::string argument_error(std::string_view command, std::string_view key, std::string_view type) {
  return "command " + std::string(command) + " needs the argument " + std::string(key) + " as " +
         std::string(type);
}

const Json* argument(const PageCall& call, const char* key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

std::optional<bool> bool_argument(const PageCall& call, const char* key) {
  const Json* value = argument(call, key);
  if (value == nullptr || !value->is_boolean()) {
    call.respond(std::unexpected(argument_error(call.command, key, "a boolean")));
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<std::filesystem::path> path_argument(const PageCall& call, const char* key) {
  const Json* value = argument(call, key);
  if (value == nullptr || !value->is_string()) {
    call.respond(std::unexpected(argument_error(call.command, key, "a string")));
    return std::nullopt;
  }
  return std::filesystem::path(value->get_ref<const std::string&>());
}

void send_to_worker(const BridgeServices& services, const PageCall& call, Command command) {
  services.shared->send(std::move(command));
  call.respond(kNull);
}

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

std::string update_json(const UpdateInfoJson& info) {
  return info ? *info : kNull;
}

}  // namespace

bool invoke_handler(const BridgeServices& services, PageCall call) {
  const std::string& name = call.command;
  if (name == "status") {
    call.respond(status_reply(*services.shared));
  } else if (name == "sign_in") {
    sign_in(services.shared, services.opener, *services.loop, std::move(call.respond),
            services.sign_in_wait);
  } else if (name == "sign_out") {
    send_to_worker(services, call, Command{Command::SignOut{}});
  } else if (name == "sync_now") {
    services.shared->request_sync();
    call.respond(kNull);
  } else if (name == "add_path") {
    if (auto path = path_argument(call, "path")) {
      // Refused here, before a path of any length is queued and copied; the
      // worker applies the same bound and the one on the list's length.
      if (path->native().size() > kMaxPathLength) {
        call.respond(std::unexpected(*add_path_refusal(*path, 0)));
      } else {
        send_to_worker(services, call, Command{Command::AddPath{*std::move(path)}});
      }
    }
  } else if (name == "remove_path") {
    if (auto path = path_argument(call, "path")) {
      send_to_worker(services, call, Command{Command::RemovePath{*std::move(path)}});
    }
  } else if (name == "set_share") {
    if (auto value = bool_argument(call, "share")) {
      send_to_worker(services, call, Command{Command::SetShare{*value}});
    }
  } else if (name == "set_staging") {
    if (auto value = bool_argument(call, "staging")) {
      send_to_worker(services, call, Command{Command::SetStaging{*value}});
    }
  } else if (name == "set_auto_update") {
    if (auto value = bool_argument(call, "autoUpdate")) {
      send_to_worker(services, call, Command{Command::SetAutoUpdate{*value}});
    }
  } else if (name == "autostart") {
    auto on = services.autostart->is_enabled();
    call.respond(on && *on ? "true" : "false");
  } else if (name == "set_autostart") {
    if (auto enabled = bool_argument(call, "enabled")) {
      call.respond(
          unit_reply(*enabled ? services.autostart->enable() : services.autostart->disable()));
    }
  } else if (name == "update_ready") {
    call.respond(update_json(services.updates->ready_update_info()));
  } else if (name == "check_update") {
    services.updates->check_and_download(
        [respond = std::move(call.respond)](std::expected<UpdateInfoJson, std::string> outcome) {
          if (!outcome) {
            respond(std::unexpected(outcome.error()));
          } else {
            respond(update_json(*outcome));
          }
        });
  } else if (name == "install_update") {
    services.updates->install_update(
        [respond = std::move(call.respond)](std::expected<void, std::string> outcome) {
          respond(unit_reply(outcome));
        });
  } else {
    return false;
  }
  return true;
}

}  // namespace tallowmarch::app
