/*
 * Tests the XDG autostart registrar against a throwaway home folder. Each fixture test makes a
 * fresh temporary folder and builds an XdgAutostart that adds the hidden argument. It then checks
 * the desktop entry written, read and removed under autostart/ there. Entries are checked both as
 * exact text and as a desktop would run them, by parsing the Exec key with GLib's key-file and
 * shell-argv parsers, so quoting is judged by its round trip. Further cases cover entries edited
 * by hand, file-system failures, following a moved executable, and the config-folder and
 * running-executable helpers.
 */
#include "gtk/xdg_autostart.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "update/self_replace.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as written, so the whole entry text can be compared exactly, line
// ends included.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parent folders are made first, so a hand-written entry can be placed before the registrar has
// ever made autostart/.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The command line that a desktop reads from the entry's Exec key.
std::vector<std::string> exec_argv(const fs::path& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  // EXPECT rather than ASSERT, since a helper that returns a value cannot use ASSERT; a missing
  // Exec key then ends in an empty result below.
  EXPECT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error));
  g_autofree char* exec =
      g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
  if (exec == nullptr) return {};
  int argc = 0;
  g_auto(GStrv) argv = nullptr;
  // GLib's shell-style parsing undoes the quoting, so the result is the argument list a desktop
  // would start, comparable to the path given.
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, &error)) << exec;
  return std::vector<std::string>(argv, argv + argc);
}

class AutostartTest : public ::testing::Test {
 protected:
  // Each test gets its own unique folder, so entries from one test never leak into another.
  void SetUp() override {
    g_autoptr(GError) error = nullptr;
    g_autofree char* made = g_dir_make_tmp("autostart-XXXXXX", &error);
    ASSERT_NE(made, nullptr) << error->message;
    home_ = made;
  }
  // Removes the whole tree, hand-written entries and folders in the way included.
  void TearDown() override { fs::remove_all(home_); }

  // The home folder is the config base: the entry lands at
  // home_/autostart/app.tallowmarch.Tallowmarch.desktop, as the first test checks.
  XdgAutostart registrar(const fs::path& executable = "/opt/tallowmarch/bin/tallowmarch") const {
    return XdgAutostart(home_, executable, {std::string(kHiddenArgument)});
  }

  fs::path home_;
};

// Enabling twice and disabling when already off must both succeed; off means the file is gone, not
// merely marked.
TEST_F(AutostartTest, OnAndOffAreSeenByTheQuery) {
  XdgAutostart autostart = registrar();
  EXPECT_EQ(autostart.entry_path(), home_ / "autostart" / "app.tallowmarch.Tallowmarch.desktop");
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.enable().has_value()) << "on twice";
  EXPECT_EQ(autostart.is_enabled(), true);

  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable().has_value()) << "off when already off";
}

// A path with no special characters is written unquoted, and no Hidden key is written.
TEST_F(AutostartTest, EntryTextForAPlainPath) {
  XdgAutostart autostart = registrar();
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(read_text(autostart.entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tallowmarch\n"
            "Comment=Tallowmarch desktop app\n"
            "Exec=/opt/tallowmarch/bin/tallowmarch --hidden\n"
            "Icon=app.tallowmarch.Tallowmarch\n");
}

// Blanks, quotes, shell metacharacters, backslashes, control characters and a leading blank must
// all survive the write-then-parse round trip unchanged, and the entry must still read as on.
TEST_F(AutostartTest, ExecGivesBackTheExactPathWhateverItHolds) {
  for (const std::string path : {
           "/home/a user/Tallow march/tallowmarch",
           "/opt/\"quoted\"/it's/tallowmarch",
           "/opt/$HOME/`id`/tallowmarch",
           "/opt/back\\slash\\\\/tallowmarch",
           "/opt/semi;colon&amp|pipe*?#(x)<y>~/tallowmarch",
           "/opt/tab\there\nnewline/tallowmarch",
           " /leading blank",
       }) {
    SCOPED_TRACE(path);
    XdgAutostart autostart = registrar(path);
    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_THAT(exec_argv(autostart.entry_path()), ElementsAre(path, "--hidden"));
    EXPECT_EQ(autostart.is_enabled(), true);
  }
}

TEST(DesktopExecArgument, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string argument;
    std::string exec;
  };
  for (const Case& c : std::vector<Case>{
           {"/usr/bin/tallowmarch", "/usr/bin/tallowmarch"},
           {"--hidden", "--hidden"},
           {"/a b", "\"/a b\""},
           {"/a\"b", "\"/a\\\"b\""},
           {"/a$b`c\\d", "\"/a\\$b\\`c\\\\d\""},
           {"/100%", "/100%%"},
           {"/100% sure", "\"/100%% sure\""},
           {"", "\"\""},
       }) {
    EXPECT_EQ(desktop_exec_argument(c.argument), c.exec) << c.argument;
  }
}

// Hidden=true or X-GNOME-Autostart-enabled=false reads as off, a non-boolean Hidden is ignored,
// and an entry without Exec, without the [Desktop Entry] group, or empty reads as off. Enabling
// afterwards must bring each back to on.
TEST_F(AutostartTest, EntriesChangedByHand) {
  struct Case {
    const char* what;
    std::string text;
    bool on;
  };
  const std::string head =
      "[Desktop Entry]\nType=Application\nName=Tallowmarch\nExec=/x --hidden\n";
  for (const Case& c : std::vector<Case>{
           {"as written", head, true},
           {"hidden", head + "Hidden=true\n", false},
           {"disabled for GNOME", head + "X-GNOME-Autostart-enabled=false\n", false},
           {"explicitly shown", head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
           {"not a boolean", head + "Hidden=maybe\n", true},
           {"no Exec", "[Desktop Entry]\nType=Application\nName=Tallowmarch\n", false},
           {"another group", "[Something Else]\nExec=/x --hidden\n", false},
           {"not a key file", "Exec=/x --hidden\n", false},
           {"empty", "", false},
       }) {
    SCOPED_TRACE(c.what);
    XdgAutostart autostart = registrar();
    // Overwrites whatever the previous case left at the same path.
    write_text(autostart.entry_path(), c.text);
    EXPECT_EQ(autostart.is_enabled(), c.on);
    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_EQ(autostart.is_enabled(), true) << "on again after the change";
  }
}

// The query reads the file each time rather than remembering the last enable.
TEST_F(AutostartTest, EntryRemovedByHandReadsAsOff) {
  XdgAutostart autostart = registrar();
  ASSERT_TRUE(autostart.enable().has_value());
  fs::remove(autostart.entry_path());
  EXPECT_EQ(autostart.is_enabled(), false);
}

// Files and folders in the way, so that the calls fail for root too.
TEST_F(AutostartTest, FailuresCarryTheSystemsText) {
  // A plain file used as the home folder makes creating autostart/ under it fail with ENOTDIR,
  // whatever the process's permissions.
  write_text(home_ / "a-file", "");
  XdgAutostart under_a_file(home_ / "a-file", "/x", {"--hidden"});
  const std::string not_a_folder = std::strerror(ENOTDIR);

  auto on = under_a_file.enable();
  ASSERT_FALSE(on.has_value());
  EXPECT_THAT(on.error().display(), HasSubstr(not_a_folder));
  // The error names the folder it could not make, besides the system's text.
  EXPECT_THAT(on.error().display(), HasSubstr((home_ / "a-file" / "autostart").string()));

  auto query = under_a_file.is_enabled();
  ASSERT_FALSE(query.has_value());
  EXPECT_THAT(query.error().display(), HasSubstr(not_a_folder));

  XdgAutostart autostart = registrar();
  // A non-empty folder at the entry's path makes writing fail with EISDIR and removing fail with
  // ENOTEMPTY, yet the query reports plain off, not an error.
  fs::create_directories(autostart.entry_path() / "inside");
  on = autostart.enable();
  ASSERT_FALSE(on.has_value());
  EXPECT_THAT(on.error().display(), HasSubstr(std::strerror(EISDIR)));

  auto off = autostart.disable();
  ASSERT_FALSE(off.has_value());
  EXPECT_THAT(off.error().display(), HasSubstr(std::strerror(ENOTEMPTY)));
  EXPECT_THAT(off.error().display(), HasSubstr(autostart.entry_path().string()));

  EXPECT_EQ(autostart.is_enabled(), false) << "a folder is no desktop entry";
}

// An entry that is on gets its Exec rewritten to the running executable, keeping any arguments
// after the hidden one; an entry turned off by hand is left as it was; no entry stays absent.
TEST_F(AutostartTest, AnEntryThatIsOnFollowsTheRunningExecutable) {
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // none: no entry
    std::vector<std::string> argv;     // the Exec line afterwards; empty: no entry
  };
  const std::string hidden(kHiddenArgument);
  const Case cases[] = {
      {"another executable",
       "[Desktop Entry]\nType=Application\nName=Tallowmarch\nExec=/home/u/src/build/tallowmarch "
       "--hidden\n",
       {"/opt/tallowmarch/bin/tallowmarch", hidden}},
      {"a path that is gone, quoted",
       "[Desktop Entry]\nType=Application\nExec=\"/old place/tallowmarch\" --hidden\n",
       {"/opt/tallowmarch/bin/tallowmarch", hidden}},
      {"turned off by hand",
       "[Desktop Entry]\nType=Application\nExec=/old/tallowmarch --hidden\nHidden=true\n",
       {"/old/tallowmarch", hidden}},
      {"this executable with the player's own argument",
       "[Desktop Entry]\nType=Application\nExec=/opt/tallowmarch/bin/tallowmarch --hidden -v\n",
       {"/opt/tallowmarch/bin/tallowmarch", hidden, "-v"}},
      {"no entry", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const auto autostart = registrar();
    // Every case shares one home folder, so the previous case's entry is removed first.
    fs::remove(autostart.entry_path());
    if (c.entry) write_text(autostart.entry_path(), *c.entry);
    // A second registrar with the same home and executable does the following, independent of the
    // one used for setting up.
    auto followed = registrar().follow_executable();
    ASSERT_TRUE(followed) << c.name << ": " << followed.error().display();
    EXPECT_EQ(fs::exists(autostart.entry_path()), c.entry.has_value()) << c.name;
    if (c.entry) {
      EXPECT_EQ(exec_argv(autostart.entry_path()), c.argv) << c.name;
    }
  }
}

// Unsetting both variables changes the environment for the rest of this test process; the folder
// must still come out absolute.
TEST(UserConfigFolder, IsAbsoluteWithoutHomeOrXdgConfigHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(user_config_folder().is_absolute()) << user_config_folder();
}

// The executable's file name must match this test binary's name.
TEST(RunningExecutable, IsThisTestProgram) {
  auto path = running_executable();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "app_autostart_test");
}

}  // namespace
}  // namespace tallowmarch::app
