// The Windows layers that need no other process: environment roots, error
// texts, thread names and paths as UTF-16.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/error_text.hpp"
#include "platform/file_kind.hpp"
#include "platform/game_roots.hpp"
#include "platform/path_text.hpp"
#include "platform/thread_cpu_time.hpp"
#include "platform/thread_name.hpp"
#include "platform/win32.hpp"
#include "tempdir.hpp"
#include "util/paths.hpp"

namespace tw = tallowmarch;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the test's life; an empty value unsets.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* old = ::_wgetenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_.value_or(L"")); }

 private:
  void set(const std::wstring& value) { ::_wputenv_s(name_, value.c_str()); }
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

}  // namespace

TEST(WindowsPlatform, GameRootsComeFromTheProgramFilesVariablesUnchanged) {
  // A value that is no valid UTF-16 (an unpaired surrogate) is kept as it is.
  const std::wstring odd = std::wstring(L"X:\\Odd") + wchar_t(0xD800);
  ScopedVariable x86(L"ProgramFiles(x86)", L"C:\\Program Files (x86)");
  ScopedVariable pf(L"ProgramFiles", odd);
  ScopedVariable w6432(L"ProgramW6432", L"");
  const auto roots = tw::platform::system_game_roots();
  ASSERT_EQ(roots.size(), 10u);
  EXPECT_EQ(roots[0], fs::path(L"C:\\Program Files (x86)\\World of Warcraft"));
  EXPECT_EQ(roots[1].native(), odd + L"\\World of Warcraft");
  EXPECT_EQ(roots[2], fs::path(L"C:\\World of Warcraft"));
  EXPECT_EQ(roots[9], fs::path(L"F:\\Games\\World of Warcraft"));
  EXPECT_EQ(tw::util::lossy_text(roots[1]), "X:\\Odd\xEF\xBF\xBD\\World of Warcraft");
}

TEST(WindowsPlatform, ErrorTextsAreTheSystemsMessagesWithTheirNumber) {
  // The words are the system's own (and its language's), so only their form
  // is checked: one line, without the line break the system ends it with.
  for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    const std::string text = tw::platform::os_error_text(code);
    const std::string number = " (os error " + std::to_string(code) + ")";
    SCOPED_TRACE(text);
    ASSERT_TRUE(text.ends_with(number));
    EXPECT_GT(text.size(), number.size() + 1);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text[text.size() - number.size() - 1], ' ');
  }
  // Without a message of its own.
  EXPECT_EQ(tw::platform::os_error_text(0x2345678), "Unknown error 36984440 (os error 36984440)");
  // An errno value of the C runtime.
  EXPECT_EQ(tw::platform::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory (os error 2)");
}

TEST(WindowsPlatform, PathsFromAndToUtf8) {
  const std::string text = "C:\\Spiele\\P\xC3\xA4ul\\\xF0\x9F\x98\x80";
  const fs::path path = tw::platform::path_from_utf8(text);
  EXPECT_EQ(path.native(), L"C:\\Spiele\\P\u00e4ul\\\U0001F600");
  EXPECT_EQ(tw::util::lossy_text(path), text);
  EXPECT_EQ(tw::platform::path_utf8(path.filename()), "\xF0\x9F\x98\x80");
}

TEST(WindowsPlatform, ThreadNameAndCpuTime) {
  std::thread([] {
    tw::platform::name_this_thread("sync-and-a-name-too-long");
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) GTEST_SKIP() << "this system has no thread descriptions";
    PWSTR name = nullptr;
    ASSERT_TRUE(SUCCEEDED(get(::GetCurrentThread(), &name)));
    EXPECT_EQ(std::wstring(name), L"sync-and-a-name");
    ::LocalFree(name);

    const auto before = tw::platform::thread_cpu_time();
    volatile uint64_t sum = 0;
    for (uint64_t i = 0; i < 200'000'000; ++i) sum = sum + i;
    EXPECT_GT(tw::platform::thread_cpu_time(), before);
  }).join();
}

TEST(WindowsPlatform, SymbolicLinksAreToldFromTheirTargets) {
  tw::test::TempDir dir;
  fs::create_directories(dir / "target");
  tw::test::write_file(dir / "file", "x");
  const auto link = dir / "link";
  if (!::CreateSymbolicLinkW(
          link.c_str(), (dir / "target").c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic links here: "
                 << tw::platform::os_error_text(static_cast<int>(::GetLastError()));
  }
  // Wine 8 answers success and makes nothing.
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "the system said it made the link, but there is none";
  EXPECT_TRUE(tw::platform::is_symlink(link));
  EXPECT_FALSE(tw::platform::is_symlink(dir / "target"));
  EXPECT_FALSE(tw::platform::is_symlink(dir / "file"));
  EXPECT_FALSE(tw::platform::is_symlink(dir / "missing"));
  EXPECT_FALSE(tw::platform::is_symlink(dir / "*"));
}
