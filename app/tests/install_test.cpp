// `cmake --install` of this build into a prefix whose path needs quoting in a
// desktop entry; what it installs is checked with the desktop's own tools.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "config/identity.hpp"
#include "support/installed_prefix.hpp"
#include "support/program_process.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using testing::run_command;

const std::string kId(kApplicationId);
constexpr int kThemeSizes[] = {16, 24, 32, 48, 64, 128, 256};

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_autofree char* made = g_dir_make_tmp("install-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    root_ = made;
    prefix_ = root_ / "Tallow march $HOME `x` 100%";
    const auto installed = testing::install_into(prefix_);
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!fs::exists(prefix_)) GTEST_SKIP() << "the install failed";
  }

  // The validators' caches and settings stay out of the real HOME.
  static testing::CommandResult validate(const std::vector<std::string>& argv) {
    return run_command(argv,
                       {{"HOME", root_.string()}, {"XDG_CACHE_HOME", (root_ / "cache").string()}});
  }

  static fs::path entry() { return prefix_ / "share/applications" / (kId + ".desktop"); }

  static inline fs::path root_;
  static inline fs::path prefix_;
};

TEST_F(InstallTest, InstallsTheProgramAndItsDesktopFilesOnly) {
  std::set<std::string> expected = {
      "bin/tallowmarch",
      "share/applications/" + kId + ".desktop",
      "share/metainfo/" + kId + ".metainfo.xml",
      "share/icons/hicolor/scalable/apps/" + kId + ".svg",
  };
  for (const int size : kThemeSizes) {
    expected.insert("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                    "/apps/" + kId + ".png");
  }
  std::set<std::string> installed;
  for (const auto& item : fs::recursive_directory_iterator(prefix_)) {
    if (!item.is_directory()) installed.insert(fs::relative(item.path(), prefix_).string());
  }
  EXPECT_EQ(installed, expected);
  EXPECT_NE(fs::status(prefix_ / "bin/tallowmarch").permissions() & fs::perms::owner_exec,
            fs::perms::none);
}

TEST_F(InstallTest, DesktopEntryIsValidAndRunsTheInstalledProgram) {
  const auto validated = validate({"desktop-file-validate", entry().string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "") << "no warning nor hint";

  EXPECT_THAT(testing::desktop_exec_argv(entry()),
              ElementsAre((prefix_ / "bin/tallowmarch").string()));
  g_autoptr(GKeyFile) file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry().c_str(), G_KEY_FILE_NONE, nullptr));
  const auto value = [&](const char* key) -> std::string {
    g_autofree char* text = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    return text != nullptr ? text : "<none>";
  };
  EXPECT_EQ(value("Name"), kProductName);
  EXPECT_EQ(value("Icon"), kId);
  EXPECT_EQ(value("StartupWMClass"), kId);
  EXPECT_EQ(value("StartupNotify"), "true");
}

TEST_F(InstallTest, MetainfoIsValidAndNamesTheEntryAndThisRelease) {
  const fs::path metainfo = prefix_ / "share/metainfo" / (kId + ".metainfo.xml");
  const auto validated = validate({"appstreamcli", "validate", "--no-net", metainfo.string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  // Pedantic notes aside (the identifier's capital letter is given).
  for (const char* level : {"E: ", "W: ", "I: "})
    EXPECT_THAT(validated.output, Not(HasSubstr(level)));

  const std::string text = read_text(metainfo);
  EXPECT_THAT(text, HasSubstr("<id>" + kId + "</id>"));
  EXPECT_THAT(text, HasSubstr("<launchable type=\"desktop-id\">" + kId + ".desktop</launchable>"));
  EXPECT_THAT(text, HasSubstr("<release version=\"" + std::string(kVersion) + "\""));
}

TEST_F(InstallTest, ThemeIconsHaveTheSizesOfTheirFolders) {
  for (const int size : kThemeSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const fs::path png = prefix_ / "share/icons/hicolor" / folder / "apps" / (kId + ".png");
    int width = 0;
    int height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(png.c_str(), &width, &height);
    ASSERT_NE(format, nullptr) << png;
    g_autofree char* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "png") << png;
    EXPECT_EQ(width, size) << png;
    EXPECT_EQ(height, size) << png;
  }
  EXPECT_EQ(read_text(prefix_ / "share/icons/hicolor/scalable/apps" / (kId + ".svg")),
            read_text(MARK_SVG));
}

}  // namespace
}  // namespace tallowmarch::app
