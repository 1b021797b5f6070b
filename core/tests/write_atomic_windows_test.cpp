// The Windows form of write_atomic against the things only Windows has: share
// modes that keep a file from being replaced, file attributes, UTF-16 paths.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/win32.hpp"
#include "platform/write_atomic.hpp"
#include "tempdir.hpp"

namespace tallowmarch::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::read_file;
using test::write_file;

// Wine keeps no temporary attribute and lets a read-only file be replaced.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

class WriteAtomicWindows : public ::testing::Test {
 protected:
  std::set<fs::path> names() const {
    std::set<fs::path> result;
    for (const auto& e : fs::directory_iterator(dir_.path())) result.insert(e.path().filename());
    return result;
  }
  // Opened as a program that does not let others delete or rename it.
  static win32::Handle hold(const fs::path& path) {
    return win32::Handle(::CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  test::TempDir dir_;
  fs::path target_ = dir_.path() / "state.json";
};

TEST_F(WriteAtomicWindows, TargetHeldOpenIsRetriedUntilReleased) {
  write_file(target_, "old");
  win32::Handle held = hold(target_);
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(200));
    held.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = write_atomic(target_, "new", FileAccess::OwnerOnly);
  const auto took = std::chrono::steady_clock::now() - start;
  releaser.join();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_GE(took, milliseconds(150));  // it did have to wait
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(names(), std::set<fs::path>{"state.json"});
}

TEST_F(WriteAtomicWindows, TargetThatStaysUnreplaceableFailsAfterElevenAttempts) {
  // Held open without sharing for deletion, or marked read-only: MoveFileExW
  // refuses to replace either. (Wine replaces a read-only file, and the
  // target then takes the temporary file's normal attributes.)
  struct Case {
    const char* what;
    bool read_only;
  };
  for (const Case c : {Case{"held open", false}, Case{"read-only", true}}) {
    SCOPED_TRACE(c.what);
    write_file(target_, "old");
    win32::Handle held;
    if (c.read_only) {
      ASSERT_TRUE(::SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_READONLY));
    } else {
      held = hold(target_);
      ASSERT_TRUE(held);
    }
    std::vector<milliseconds> sleeps;
    WriteAtomicHooks hooks;
    hooks.sleep = [&](milliseconds d) { sleeps.push_back(d); };
    auto result = write_atomic(target_, "new", FileAccess::OwnerOnly, hooks);
    held.reset();
    const DWORD attributes = ::GetFileAttributesW(target_.c_str());
    ::SetFileAttributesW(target_.c_str(), FILE_ATTRIBUTE_NORMAL);

    if (c.read_only && under_wine()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_TRUE(sleeps.empty());
      EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY);
      EXPECT_EQ(read_file(target_), "new");
      EXPECT_EQ(names(), std::set<fs::path>{"state.json"});
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(sleeps.size(), 10u);
    EXPECT_EQ(result.error().path(), target_);
    // Windows words the refusal either way, by its version.
    const int code = result.error().code().value();
    EXPECT_TRUE(code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) << code;
    EXPECT_EQ(result.error().code().category(), std::system_category());
    EXPECT_EQ(result.error().text(), os_error_text(code));
    EXPECT_EQ(read_file(target_), "old");
    EXPECT_EQ(names(), std::set<fs::path>{"state.json"});
  }
}

TEST_F(WriteAtomicWindows, TemporaryAttributeStaysOnTheTemporaryFileOnly) {
  if (under_wine()) GTEST_SKIP() << "Wine does not keep FILE_ATTRIBUTE_TEMPORARY";
  write_file(target_, "old");
  fs::path temp;
  std::vector<DWORD> at_move;   // the temporary file's attributes as it moves
  std::vector<DWORD> at_pause;  // and between two attempts
  WriteAtomicHooks hooks;
  hooks.rename = [&](const fs::path& from, const fs::path& to) -> int {
    temp = from;
    at_move.push_back(::GetFileAttributesW(from.c_str()));
    if (at_move.size() == 1) return ERROR_SHARING_VIOLATION;
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)
               ? 0
               : static_cast<int>(::GetLastError());
  };
  hooks.sleep = [&](milliseconds) { at_pause.push_back(::GetFileAttributesW(temp.c_str())); };

  ASSERT_TRUE(write_atomic(target_, "new", FileAccess::OwnerOnly, hooks));
  ASSERT_EQ(at_move.size(), 2u);
  ASSERT_EQ(at_pause.size(), 1u);
  EXPECT_TRUE(at_pause[0] & FILE_ATTRIBUTE_TEMPORARY);
  for (DWORD a : at_move) EXPECT_FALSE(a & FILE_ATTRIBUTE_TEMPORARY);
  const DWORD after = ::GetFileAttributesW(target_.c_str());
  ASSERT_NE(after, INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(after & FILE_ATTRIBUTE_TEMPORARY);
  EXPECT_EQ(read_file(target_), "new");
}

TEST_F(WriteAtomicWindows, PathsBeyondAscii) {
  // U+00E9, U+4E16 and U+1F600 (a surrogate pair in UTF-16), in the folder
  // and in the file name.
  const fs::path folder = dir_.path() / fs::path(u8"caf\u00e9 \u4e16");
  fs::create_directory(folder);
  const fs::path target = folder / fs::path(u8"state \U0001F600.json");
  ASSERT_TRUE(write_atomic(target, "one", FileAccess::OwnerOnly));
  auto again = write_atomic(target, "two", FileAccess::Everyone);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read_file(target), "two");
  std::set<fs::path> inside;
  for (const auto& e : fs::directory_iterator(folder)) inside.insert(e.path().filename());
  EXPECT_EQ(inside, std::set<fs::path>{fs::path(u8"state \U0001F600.json")});

  // An error names the temporary file in UTF-8, backslashes doubled.
  WriteAtomicHooks hooks;
  hooks.next_name = [] { return std::string("DDDDDD"); };
  auto missing =
      write_atomic(folder / fs::path(u8"\U0001F600") / "x", "x", FileAccess::OwnerOnly, hooks);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("\\\\\xF0\x9F\x98\x80\\\\.tallowmarch-DDDDDD\""),
            std::string::npos)
      << missing.error().text();
}

}  // namespace
}  // namespace tallowmarch::platform
