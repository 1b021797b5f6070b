/*
 * Runs the built-in page commands once the permission table admits the calling window and its
 * page. Only three commands have an implementation here, and every other admitted one answers that
 * it is not available.
 */
#include "gtk/builtins.hpp"

#include <fmt/format.h>

#include <utility>

#include "config/identity.hpp"
#include "config/permissions.hpp"
#include "gtk/page_bridge.hpp"

namespace tallowmarch::app {

// Any name with a dot at all counts, whether or not it is listed in the permission table.
bool is_builtin(std::string_view command) {
  return command.find('.') != std::string_view::npos;
}

void run_builtin(const std::string& command, const nlohmann::json& args,
                 const BuiltinCaller& caller, Responder respond) {
  // The check comes first, so a refused command never reaches any handler below.
  if (auto allowed = check_builtin_call(command, caller.label, caller.page); !allowed) {
    respond(std::unexpected(std::move(allowed.error())));
  } else if (command == "app.version") {
    respond(json_string(kVersion));
  } else if (command == "app.name") {
    respond(json_string(kProductName));
  } else if (command == "dialog.open") {
    // The dialog answers through respond later, once the player has chosen; this call returns at
    // once.
    caller.dialog.open(caller.window, args, std::move(respond));
  } else {
    respond(std::unexpected(fmt::format("{} is not available in this build", command)));
  }
}

}  // namespace tallowmarch::app
