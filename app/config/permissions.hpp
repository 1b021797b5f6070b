#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tallowmarch::app {

// One built-in command of the shell that the page may call. The program's
// own commands are not listed: the bridge dispatches them without a check.
struct Permission {
  std::string_view command;  // "<group>.<operation>"
  std::string_view window;   // the only window label it is granted to
};

// Every built-in command the page may call, each granted to window "main" for
// the local page only, with no scope. Nothing of the updater, the URL opener,
// the autostart registrar, no window-changing command and no dialog but the
// folder chooser is in it: those run only from the program side.
std::span<const Permission> permission_table();

// The check of the bridge before it runs a built-in command for a page:
// `page_url` is the address of the document that called. The error is the
// refusal text the page's call rejects with.
std::expected<void, std::string> check_builtin_call(std::string_view command,
                                                    std::string_view window_label,
                                                    std::string_view page_url);

}  // namespace tallowmarch::app
