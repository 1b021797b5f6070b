// The program as a desktop starts it once installed: from the Exec line of its
// installed desktop entry, with the prefix's share folder in XDG_DATA_DIRS;
// its window carries the class named by the entry and the installed icon.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/identity.hpp"
#include "support/installed_prefix.hpp"
#include "support/program_process.hpp"
#include "support/sni_watcher.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::run_command;
using ::testing::SizeIs;

const std::string kId(kApplicationId);

// The first mapped X window titled exactly "Tallowmarch", or "". (xdotool
// writes its X errors about windows that vanished while it searched, too.)
std::string visible_program_window() {
  const auto found = run_command({"xdotool", "search", "--onlyvisible", "--name", "^Tallowmarch$"});
  std::istringstream lines(found.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return "";
}

TEST(InstalledProgram, ShowsItsWindowWithTheClassAndIconOfItsEntry) {
  const fs::path prefix = fs::path(std::getenv("HOME")) / "installed prefix";
  const auto installed = testing::install_into(prefix);
  ASSERT_EQ(installed.status, 0) << installed.output;
  const fs::path share = prefix / "share";
  const fs::path entry = share / "applications" / (kId + ".desktop");
  ::setenv("XDG_DATA_DIRS", (share.string() + ":/usr/local/share:/usr/share").c_str(), 1);

  // The test process finds the icon by its name in the installed theme.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_autoptr(GtkIconTheme) theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, (share / "icons").c_str());
  g_autoptr(GtkIconInfo) icon =
      gtk_icon_theme_lookup_icon(theme, kId.c_str(), 48, static_cast<GtkIconLookupFlags>(0));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(fs::path(gtk_icon_info_get_filename(icon)),
            share / "icons/hicolor/48x48/apps" / (kId + ".png"));

  const auto argv = testing::desktop_exec_argv(entry);
  ASSERT_THAT(argv, SizeIs(1)) << testing::read_text(entry);
  testing::ProgramProcess program(argv[0], testing::fresh_test_home(), {},
                                  testing::artefacts() / "installed-program.log");
  ASSERT_TRUE(program.started());
  std::string window;
  ASSERT_TRUE(testing::spin_until(
      [&] {
        window = visible_program_window();
        return !window.empty();
      },
      30s))
      << program.log();

  g_autoptr(GKeyFile) file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  g_autofree char* wm_class =
      g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, "StartupWMClass", nullptr);
  ASSERT_NE(wm_class, nullptr);
  EXPECT_THAT(run_command({"xprop", "-id", window, "WM_CLASS"}).output,
              HasSubstr("= \"" + std::string(wm_class) + "\", "));

  // xprop names each image of the property, then draws it.
  const std::string icons = run_command({"xprop", "-id", window, "-notype", "_NET_WM_ICON"}).output;
  EXPECT_TRUE(icons.starts_with("_NET_WM_ICON = ")) << icons.substr(0, 80);
  EXPECT_NE(icons.find("Icon (32 x 32):"), std::string::npos);
  EXPECT_TRUE(program.running()) << program.log();
}

}  // namespace
}  // namespace tallowmarch::app
