#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "config/loopback.hpp"
#include "config/permissions.hpp"
#include "config/policy.hpp"

namespace tallowmarch::app {
namespace {

TEST(LoopbackHttp, OnlyTheThreeLoopbackHostsWithAPortAtMost) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost", true},
      {"http://localhost/", true},
      {"http://localhost:8080", true},
      {"http://localhost:8080/device?x=1", true},
      {"http://localhost?x", true},
      {"http://localhost#top", true},
      {"http://localhost:", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:40123/app/latest.json", true},
      {"http://[::1]:8080/", true},
      {"http://[::1]", true},
      {"https://localhost/", false},
      {"HTTP://localhost/", false},
      {"http://LOCALHOST/", false},
      {"http://localhost.example.net/", false},
      {"http://localhost@example.net/", false},
      {"http://localhost:8080@example.net/", false},
      {"http://localhost:80x/", false},
      {"http://127.0.0.1.example.net/", false},
      {"http://127.0.0.10/", false},
      {"http://user@127.0.0.1/", false},
      {"http://[::1]x/", false},
      {"http://[::2]/", false},
      {"http://example.net/", false},
      {"ftp://localhost/", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_http(url), loopback) << url;
}

TEST(ContentSecurityPolicy, IsTheFourDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src tallowmarch:");
}

TEST(ContentSecurityPolicy, ServedFormAddsScriptSourcesAfterTheConfiguredOnes) {
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(served_content_security_policy(hashes),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src tallowmarch:; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'");
  EXPECT_EQ(served_content_security_policy({}), content_security_policy() + "; script-src 'self'");
}

// The default set of the shell's core groups plus the folder chooser, as
// the permission set lists them: a name swapped for another must show here.
TEST(Permissions, TableIsExactlyTheGrantedSetEachForTheMainWindow) {
  const std::vector<std::vector<std::string_view>> groups = {
      {"app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version",
       "app.supports_multiple_windows", "app.register_listener", "app.remove_listener"},
      {"event.emit", "event.emit_to", "event.listen", "event.unlisten"},
      {"image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size"},
      {"menu.new",
       "menu.append",
       "menu.prepend",
       "menu.insert",
       "menu.remove",
       "menu.remove_at",
       "menu.items",
       "menu.get",
       "menu.popup",
       "menu.text",
       "menu.set_text",
       "menu.is_enabled",
       "menu.set_enabled",
       "menu.is_checked",
       "menu.set_checked",
       "menu.set_accelerator",
       "menu.set_icon",
       "menu.set_as_app_menu",
       "menu.set_as_window_menu",
       "menu.create_default",
       "menu.set_as_macos_help_menu",
       "menu.set_as_macos_windows_menu"},
      {"path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join",
       "path.normalize", "path.resolve", "path.resolve_directory"},
      {"resources.close"},
      {"tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon",
       "tray.set_icon_as_template", "tray.set_icon_with_as_template", "tray.set_menu",
       "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path", "tray.set_title",
       "tray.set_tooltip", "tray.set_visible"},
      {"webview.list", "webview.position", "webview.size", "webview.internal_toggle_devtools"},
      {"window.list",
       "window.is_fullscreen",
       "window.is_minimized",
       "window.is_maximized",
       "window.is_focused",
       "window.is_decorated",
       "window.is_resizable",
       "window.is_maximizable",
       "window.is_minimizable",
       "window.is_closable",
       "window.is_visible",
       "window.is_enabled",
       "window.is_always_on_top",
       "window.inner_position",
       "window.outer_position",
       "window.inner_size",
       "window.outer_size",
       "window.current_monitor",
       "window.primary_monitor",
       "window.monitor_from_point",
       "window.available_monitors",
       "window.cursor_position",
       "window.scale_factor",
       "window.theme",
       "window.title",
       "window.activity_name",
       "window.scene_identifier",
       "window.internal_toggle_maximize"},
      {"dialog.open"},
  };
  std::vector<std::size_t> sizes;
  std::vector<std::string_view> expected;
  for (const auto& group : groups) {
    sizes.push_back(group.size());
    expected.insert(expected.end(), group.begin(), group.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 4, 5, 22, 8, 1, 12, 4, 28, 1}));

  std::vector<std::string_view> granted;
  for (const Permission& p : permission_table()) {
    EXPECT_EQ(p.window, "main") << p.command;
    granted.push_back(p.command);
  }
  std::ranges::sort(expected);
  std::ranges::sort(granted);
  EXPECT_EQ(granted, expected);
}

struct Call {
  std::string_view command;
  std::string_view window;
  std::string_view page;
  bool allowed;
};

TEST(Permissions, CheckAdmitsOnlyListedCommandsFromTheLocalPageInMain) {
  const Call calls[] = {
      {"app.version", "main", "tallowmarch://localhost/index.html", true},
      {"dialog.open", "main", "tallowmarch://localhost/index.html", true},
      {"event.listen", "main", "tallowmarch://localhost", true},
      {"window.is_visible", "main", "tallowmarch://localhost/", true},
      // never granted: updater, opener, autostart, window changes, other dialogs
      {"updater.check", "main", "tallowmarch://localhost/index.html", false},
      {"opener.open_url", "main", "tallowmarch://localhost/index.html", false},
      {"autostart.enable", "main", "tallowmarch://localhost/index.html", false},
      {"window.show", "main", "tallowmarch://localhost/index.html", false},
      {"window.close", "main", "tallowmarch://localhost/index.html", false},
      {"dialog.save", "main", "tallowmarch://localhost/index.html", false},
      {"", "main", "tallowmarch://localhost/index.html", false},
      // a listed command from anywhere else
      {"app.version", "other", "tallowmarch://localhost/index.html", false},
      {"app.version", "", "tallowmarch://localhost/index.html", false},
      {"app.version", "main", "https://localhost/index.html", false},
      {"app.version", "main", "http://127.0.0.1:1420/", false},
      {"app.version", "main", "tallowmarch://localhost.example/index.html", false},
      {"app.version", "main", "tallowmarch://evil/index.html", false},
      {"app.version", "main", "", false},
  };
  for (const Call& c : calls) {
    auto checked = check_builtin_call(c.command, c.window, c.page);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.command << " " << c.window << " " << c.page;
    if (!c.allowed && !checked) {
      EXPECT_EQ(checked.error(), std::string(c.command) + " not allowed");
    }
  }
}

}  // namespace
}  // namespace tallowmarch::app
