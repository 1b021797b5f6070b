/*
 * Keeps a fixed table that grants each built-in shell command the page may call to the main window
 * only, and checks each call against it. The table is built at compile time from the command list,
 * so its rows and the span over them last for the whole program. A call passes only when its
 * command and window label match one row exactly and the calling document lies on the page origin
 * itself. Every refusal has the same text, "<command> not allowed".
 */
#include "config/permissions.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "config/policy.hpp"
#include "config/window.hpp"

namespace tallowmarch::app {
namespace {

// Each name becomes one row of the table; the order does not matter, since the check searches all
// rows.
constexpr std::string_view kCommands[] = {
    // application
    "app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version",
    "app.supports_multiple_windows", "app.register_listener", "app.remove_listener",
    // events
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus
    "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at",
    "menu.items", "menu.get", "menu.popup", "menu.text", "menu.set_text", "menu.is_enabled",
    "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator",
    "menu.set_icon", "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.create_default",
    "menu.set_as_macos_help_menu", "menu.set_as_macos_windows_menu",
    // paths
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join",
    "path.normalize", "path.resolve", "path.resolve_directory",
    // resources
    "resources.close",
    // tray
    "tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_show_menu_on_left_click",
    "tray.set_temp_dir_path", "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    // web views
    "webview.list", "webview.position", "webview.size", "webview.internal_toggle_devtools",
    // windows
    "window.list", "window.is_fullscreen", "window.is_minimized", "window.is_maximized",
    "window.is_focused", "window.is_decorated", "window.is_resizable", "window.is_maximizable",
    "window.is_minimizable", "window.is_closable", "window.is_visible", "window.is_enabled",
    "window.is_always_on_top", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.current_monitor", "window.primary_monitor",
    "window.monitor_from_point", "window.available_monitors", "window.cursor_position",
    "window.scale_factor", "window.theme", "window.title", "window.activity_name",
    "window.scene_identifier", "window.internal_toggle_maximize",
    // folder dialog
    "dialog.open"};

// Evaluated once at compile time: the array has exactly one row per name, every row naming
// kMainWindowLabel, and all views refer to string literals of static storage.
constexpr auto kTable = [] {
  std::array<Permission, std::size(kCommands)> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {kCommands[i], kMainWindowLabel};
  return table;
}();

// Only the document of our own scheme and host; a look-alike host such as
// "localhost.example" must not match.
bool is_local_page(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  const std::string_view rest = url.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace

std::span<const Permission> permission_table() {
  return kTable;
}

std::expected<void, std::string> check_builtin_call(std::string_view command,
                                                    std::string_view window_label,
                                                    std::string_view page_url) {
  // A linear search with exact, case-sensitive comparison of both fields, so a listed command
  // called from another window label is not found.
  const auto granted = std::ranges::find_if(kTable, [&](const Permission& p) {
    return p.command == command && p.window == window_label;
  });
  // Both an unknown grant and a foreign page give the same text, so the page cannot tell which of
  // the two failed.
  if (granted == kTable.end() || !is_local_page(page_url)) {
    return std::unexpected(fmt::format("{} not allowed", command));
  }
  return {};
}

}  // namespace tallowmarch::app
