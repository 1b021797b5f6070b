#include "install/install.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/game_roots.hpp"
#include "platform/path_text.hpp"
#include "tempdir.hpp"

namespace fs = std::filesystem;
using tallowmarch::GameInstall;
using tallowmarch::test::TempDir;
using tallowmarch::test::write_file;
namespace install = tallowmarch::install;
namespace platform = tallowmarch::platform;

namespace {

// The environment as a test gives it.
using Environment = std::map<std::string, std::string>;

platform::EnvironmentLookup lookup_in(const Environment& env) {
  return [&env](const std::string& name) -> std::optional<fs::path> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return platform::path_from_utf8(it->second);
  };
}

// Discovery under the roots of a scratch tree: WINEPREFIX is <scratch>/prefix,
// HOME is <scratch>/home and the ProgramFiles variables are unset until a
// test sets them in `env_`.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = tmp_ / "prefix";
#if defined(_WIN32)
    // Windows has no prefix: the Program Files folder is a scratch folder.
    env_ = {{ "ProgramFiles", (tmp_ / "pf").string() }};
#else
    env_ = {{"WINEPREFIX", prefix_.string()}, {"HOME", (tmp_ / "home").string()}};
#endif
  }

  std::vector<fs::path> roots() const {
    return platform::game_roots(lookup_in(env_));
  }

  std::vector<GameInstall> discover(const std::vector<fs::path>& user_paths) const {
    return install::discover(roots(), user_paths);
  }

  // A flavour folder with the addon's TOC (when `addon`) and a saved-variables
  // file for each account.
  static void make_install(const fs::path& dir, bool addon,
                           std::initializer_list<const char*> accounts = {}) {
    fs::create_directories(dir);
    if (addon) write_file(dir / "Interface/AddOns/Tallowmarch/Tallowmarch.toc", "## Title: T\n");
    for (const char* account : accounts) write_file(sv(dir, account), "TallowmarchExport = {}\n");
  }

  static fs::path sv(const fs::path& dir, const char* account) {
    return dir / "WTF/Account" / account / "SavedVariables/Tallowmarch.lua";
  }

  static std::vector<fs::path> paths_of(const std::vector<GameInstall>& installs) {
    std::vector<fs::path> out;
    for (const auto& i : installs) out.push_back(i.path);
    return out;
  }

#if defined(_WIN32)
  fs::path program_files() const {
    return tmp_ / "pf/World of Warcraft";
  }
#else
  fs::path program_files() const {
    return prefix_ / "drive_c/Program Files/World of Warcraft";
  }
#endif

  TempDir tmp_;
  fs::path prefix_;
  Environment env_;
};

#if defined(_WIN32)
TEST_F(InstallTest, GameRoots) {
  // Unset variables are dropped, set ones used unchanged; the drive roots
  // always follow.
  env_ = {{"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"ProgramW6432", "D:\\P\u00e9"}};
  const std::vector<fs::path> expected = {
      "C:\\Program Files (x86)\\World of Warcraft",
      fs::path(L"D:\\P\u00e9\\World of Warcraft"),
      "C:\\World of Warcraft",
      "C:\\Games\\World of Warcraft",
      "D:\\World of Warcraft",
      "D:\\Games\\World of Warcraft",
      "E:\\World of Warcraft",
      "E:\\Games\\World of Warcraft",
      "F:\\World of Warcraft",
      "F:\\Games\\World of Warcraft",
  };
  EXPECT_EQ(roots(), expected);
  env_.clear();
  EXPECT_EQ(roots().size(), 8u);
}
#else
TEST_F(InstallTest, GameRoots) {
  // Unset variables are dropped; a set one is used unchanged, invalid UTF-8
  // included.
  env_["ProgramFiles"] = "/pf";
  env_["ProgramW6432"] = "/w6\xff";
  const fs::path p = prefix_;
  const std::vector<fs::path> expected = {
      "/pf/World of Warcraft",
      "/w6\xff/World of Warcraft",
      p / "drive_c/Program Files (x86)/World of Warcraft",
      p / "drive_c/Program Files/World of Warcraft",
      p / "dosdevices/c:/World of Warcraft",
      p / "dosdevices/c:/Games/World of Warcraft",
      p / "dosdevices/d:/World of Warcraft",
      p / "dosdevices/d:/Games/World of Warcraft",
      p / "dosdevices/e:/World of Warcraft",
      p / "dosdevices/e:/Games/World of Warcraft",
      p / "dosdevices/f:/World of Warcraft",
      p / "dosdevices/f:/Games/World of Warcraft",
  };
  EXPECT_EQ(roots(), expected);

  // Without a usable WINEPREFIX the prefix is ~/.wine.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) {
      env_["WINEPREFIX"] = value;
    } else {
      env_.erase("WINEPREFIX");
    }
    const auto found = roots();
    ASSERT_EQ(found.size(), 12u);
    EXPECT_EQ(found[2], tmp_ / "home/.wine/drive_c/Program Files (x86)/World of Warcraft");
  }

  env_.erase("HOME");
  EXPECT_EQ(roots().size(), 2u);
  env_["HOME"] = "";
  EXPECT_EQ(roots().size(), 2u);
}
#endif

TEST(InstallNames, FlavorNameRule) {
  const std::pair<std::string_view, bool> cases[] = {
      {"_retail_", true}, {"_classic_era_", true}, {"___", true},        {"_x1_", true},
      {"__", false},      {"_Retail_", false},     {"_re tail_", false}, {"_re-tail_", false},
      {"retail_", false}, {"_retail", false},      {"", false},          {"_r\xc3\xa9_", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(install::is_flavor_name(name), ok) << name;
}

TEST_F(InstallTest, NothingToFind) {
  EXPECT_TRUE(discover({}).empty());
  EXPECT_TRUE(discover({tmp_ / "missing", tmp_ / "missing/_retail_"}).empty());
}

TEST_F(InstallTest, FixedRootsInRootThenPathOrder) {
  const fs::path wow = program_files();
  make_install(wow / "_retail_", true, {"ACC"});
  make_install(wow / "_classic_", true);      // addon, no WTF/Account
  make_install(wow / "_ptr_", false, {"A"});  // saved variables, no TOC
  make_install(wow / "_beta_", false);        // neither: dropped
  make_install(wow / "Retail", true);         // not a flavour name
  write_file(wow / "_file_", "");             // not a folder
#if defined(_WIN32)
  // (No links: making them needs a privilege a test cannot count on.)
  const std::vector<GameInstall> expected = {
      {wow / "_classic_", "_classic_", {}, true},
      {wow / "_ptr_", "_ptr_", {sv(wow / "_ptr_", "A")}, false},
      {wow / "_retail_", "_retail_", {sv(wow / "_retail_", "ACC")}, true},
  };
#else
  make_install(tmp_ / "elsewhere/_xptr_", true);
  fs::create_directory_symlink(tmp_ / "elsewhere/_xptr_", wow / "_xptr_");
  fs::create_directory_symlink(tmp_ / "missing", wow / "_dangling_");
  // Drive D: is a link to a folder outside the prefix.
  make_install(tmp_ / "disk/Games/World of Warcraft/_retail_", true);
  fs::create_directories(prefix_ / "dosdevices");
  fs::create_directory_symlink(tmp_ / "disk", prefix_ / "dosdevices/d:");

  const std::vector<GameInstall> expected = {
      {wow / "_classic_", "_classic_", {}, true},
      {wow / "_ptr_", "_ptr_", {sv(wow / "_ptr_", "A")}, false},
      {wow / "_retail_", "_retail_", {sv(wow / "_retail_", "ACC")}, true},
      {wow / "_xptr_", "_xptr_", {}, true},
      {prefix_ / "dosdevices/d:/Games/World of Warcraft/_retail_", "_retail_", {}, true},
  };
#endif
  EXPECT_EQ(discover({}), expected);
}

#if !defined(_WIN32)
// Linux only: the same folder is reached through links and the Wine prefix.
TEST_F(InstallTest, EachFolderOnceUnderItsFirstPath) {
  // ProgramFiles (through a link) and ProgramW6432 name the same folder, which
  // is also the prefix's own Program Files root; a user path reaches it again
  // through the C: drive link, another names the game root itself.
  const fs::path pf = prefix_ / "drive_c/Program Files";
  make_install(pf / "World of Warcraft/_retail_", true);
  fs::create_directories(prefix_ / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix_ / "dosdevices/c:");
  fs::create_directory_symlink(pf, tmp_ / "pf-link");
  env_["ProgramFiles"] = (tmp_ / "pf-link").string();
  env_["ProgramW6432"] = pf.string();
  const fs::path via_c = prefix_ / "dosdevices/c:/Program Files/World of Warcraft/_retail_";
  const auto found = discover({via_c / "Interface/AddOns", pf / "World of Warcraft"});
  EXPECT_EQ(paths_of(found), (std::vector<fs::path>{tmp_ / "pf-link/World of Warcraft/_retail_"}));
}

#endif

TEST_F(InstallTest, UserPaths) {
  struct Case {
    const char* name;
    void (*build)(const fs::path& tmp);
    std::vector<const char*> user_paths;                        // relative to the scratch folder
    std::vector<std::pair<const char*, const char*>> expected;  // path, flavor
  };
  const Case cases[] = {
      {"nearest ancestor with a flavour name",
       [](const fs::path& t) { make_install(t / "g/_retail_", true); },
       {"g/_retail_/Interface/AddOns"},
       {{"g/_retail_", "_retail_"}}},
      {"flavour name taken even when missing",
       [](const fs::path& t) { make_install(t / "g/_retail_", true); },
       {"g/_ptr_"},
       {}},
      {"folder holding Interface and WTF",
       [](const fs::path& t) {
         make_install(t / "My Game", false, {"A"});
         fs::create_directories(t / "My Game/Interface");
       },
       {"My Game/WTF/Account"},
       {{"My Game", "My Game"}}},
      {"game root gives its flavour folders sorted",
       [](const fs::path& t) {
         make_install(t / "g/_retail_", true);
         make_install(t / "g/_classic_", true);
         make_install(t / "g/_Upper_", true);
       },
       {"g"},
       {{"g/_classic_", "_classic_"}, {"g/_retail_", "_retail_"}}},
      {"an Interface and WTF pair above wins over flavour folders below",
       [](const fs::path& t) {
         make_install(t / "outer", true);
         fs::create_directories(t / "outer/WTF");
         make_install(t / "outer/inner/_retail_", true);
       },
       {"outer/inner"},
       {{"outer", "outer"}}},
      {"stored order, not path order; repeats dropped",
       [](const fs::path& t) {
         make_install(t / "b/_retail_", true);
         make_install(t / "a/_retail_", true);
       },
       {"b/_retail_", "a/_retail_", "b/_retail_/WTF"},
       {{"b/_retail_", "_retail_"}, {"a/_retail_", "_retail_"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.build(t.path());
    std::vector<fs::path> user_paths;
    for (const char* p : c.user_paths) user_paths.push_back(t / p);
    std::vector<std::pair<fs::path, std::string>> got, want;
    for (const auto& i : discover(user_paths)) got.emplace_back(i.path, i.flavor);
    for (const auto& [p, f] : c.expected) want.emplace_back(t / p, f);
    EXPECT_EQ(got, want);
  }
}

TEST_F(InstallTest, SavedVariableFiles) {
  const fs::path dir = tmp_ / "_retail_";
#if defined(_WIN32)
  // Names differing in case only are one folder on Windows, and a link needs
  // a privilege.
  make_install(dir, false, {"bob", "Zed", "alice"});
  write_file(dir / "WTF/Account/bob/Realm/Char/SavedVariables/Tallowmarch.lua", "");
  write_file(dir / "WTF/Account/plain-file", "");
  fs::create_directories(sv(dir, "dir"));
  const std::vector<fs::path> expected = {sv(dir, "Zed"), sv(dir, "alice"), sv(dir, "bob")};
#else
  make_install(dir, false, {"bob", "Zed", "alice", "Bob"});
  // Files deeper below an account, a file as account entry and a folder in
  // place of the file do not count; a link to a file does.
  write_file(dir / "WTF/Account/bob/Realm/Char/SavedVariables/Tallowmarch.lua", "");
  write_file(dir / "WTF/Account/plain-file", "");
  fs::create_directories(sv(dir, "dir"));
  fs::create_directories(sv(dir, "link").parent_path());
  fs::create_symlink(sv(dir, "bob"), sv(dir, "link"));
  const std::vector<fs::path> expected = {sv(dir, "Bob"), sv(dir, "Zed"), sv(dir, "alice"),
                                          sv(dir, "bob"), sv(dir, "link")};
#endif
  EXPECT_EQ(install::saved_variable_files(dir), expected);
  EXPECT_TRUE(install::saved_variable_files(tmp_ / "missing").empty());
}

}  // namespace
