#pragma once

#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "bridge/page_call.hpp"
#include "gtk/folder_dialog.hpp"

namespace tallowmarch::app {

// The shell's own commands ("app.version", "dialog.open", ...) are the page
// calls whose name holds a ".".
bool is_builtin(std::string_view command);

// What a built-in command may use of the window that received it.
struct BuiltinCaller {
  std::string_view label;
  // The address of the document the window shows.
  std::string_view page;
  GtkWindow* window;
  FolderDialog& dialog;
};

// Runs a built-in command when the permission table grants it to the
// caller's window for its page, and refuses it otherwise.
void run_builtin(const std::string& command, const nlohmann::json& args,
                 const BuiltinCaller& caller, Responder respond);

}  // namespace tallowmarch::app
