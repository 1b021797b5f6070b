#include "platform/write_atomic.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/error_text.hpp"
#include "tempdir.hpp"
#include "util/paths.hpp"

namespace tallowmarch::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A rename refused because another program holds the target, and a real
// rename, both as the rename hook reports them.
#if defined(_WIN32)
constexpr int kBusy = ERROR_SHARING_VIOLATION;
// The system's wording differs between Windows and Wine.
const std::string kBusyText = os_error_text(kBusy);
int real_rename(const fs::path& from, const fs::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)
             ? 0
             : static_cast<int>(::GetLastError());
}
#else
constexpr int kBusy = EBUSY;
const std::string kBusyText = "Device or resource busy (os error 16)";
int real_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
#endif

class WriteAtomicTest : public ::testing::Test {
 protected:
  // Back out of the folder before it is removed (Windows cannot remove a
  // process's current folder).
  void TearDown() override {
    std::error_code ec;
    fs::current_path(saved_cwd_, ec);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto& e : fs::directory_iterator(dir_)) result.insert(e.path().filename().string());
    return result;
  }

  test::TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path saved_cwd_ = fs::current_path();
};

TEST_F(WriteAtomicTest, WritesWholeFileWithExactPermission) {
  struct Case {
    FileAccess access;
    unsigned mode;
    unsigned umask;
  };
  const Case cases[] = {{FileAccess::OwnerOnly, 0600, 022},
                        {FileAccess::OwnerOnly, 0600, 0},
                        {FileAccess::Everyone, 0644, 077}};
  const auto target = dir_ / "state.json";
  put(target, "old bytes that are longer than the new ones");
  fs::permissions(target, fs::perms(0666));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
#if defined(_WIN32)
    // Files take their folder's permissions on Windows.
    auto written = write_atomic(target, "{}", c.access);
#else
    const mode_t old_umask = ::umask(c.umask);
    auto written = write_atomic(target, "{}", c.access);
    ::umask(old_umask);
#endif
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(read(target), "{}");
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
#endif
    EXPECT_EQ(names(), std::set<std::string>{"state.json"});
  }
  // A target without a folder lands in the current one.
  fs::current_path(dir_);
  ASSERT_TRUE(write_atomic("bare.json", "x", FileAccess::OwnerOnly));
  EXPECT_EQ(read(dir_ / "bare.json"), "x");
}

TEST_F(WriteAtomicTest, NameClashDrawsAnotherNameAndReseedsAfterThird) {
  const auto taken = dir_ / ".tallowmarch-AAAAAA";
  put(taken, "someone else's");
  std::vector<std::string> calls;
  WriteAtomicHooks hooks;
  hooks.next_name = [&] {
    calls.push_back(calls.size() < 4 ? "AAAAAA" : "BBBBBB");
    return calls.back();
  };
  hooks.reseed = [&] { calls.push_back("reseed"); };

  ASSERT_TRUE(write_atomic(dir_ / "t", "new", FileAccess::OwnerOnly, hooks));
  EXPECT_EQ(calls, (std::vector<std::string>{"AAAAAA", "AAAAAA", "AAAAAA", "reseed", "BBBBBB"}));
  EXPECT_EQ(read(dir_ / "t"), "new");
  EXPECT_EQ(read(taken), "someone else's");
  EXPECT_EQ(names(), (std::set<std::string>{".tallowmarch-AAAAAA", "t"}));
}

TEST_F(WriteAtomicTest, GivesUpAfterAllNamesClash) {
  fs::create_directory(dir_ / "sub");
  put(dir_ / "sub" / ".tallowmarch-AAAAAA", "");
  put(dir_ / "sub" / "t", "old");
  int draws = 0;
  int reseeds = 0;
  WriteAtomicHooks hooks;
  hooks.next_name = [&] {
    ++draws;
    return std::string("AAAAAA");
  };
  hooks.reseed = [&] { ++reseeds; };

  // A relative folder is named as given and shown absolute in the text.
  fs::current_path(dir_);
  auto result = write_atomic("sub/t", "new", FileAccess::OwnerOnly, hooks);
  ASSERT_FALSE(result);
#if defined(_WIN32)
  constexpr int kExists = ERROR_FILE_EXISTS;
#else
  constexpr int kExists = EEXIST;
#endif
  EXPECT_EQ(
      result.error(),
      CoreError::Io("sub", "too many temporary files exist at path " + util::quoted(dir_ / "sub"),
                    std::error_code(kExists, std::system_category())));
  EXPECT_EQ(draws, 65536);
  EXPECT_EQ(reseeds, 1);
  EXPECT_EQ(read(dir_ / "sub" / "t"), "old");
}

TEST_F(WriteAtomicTest, RenameIsRetriedWithGrowingSleeps) {
  // The target held by another program for a while, then for good.
  struct Case {
    int failures;
    std::size_t sleeps;
    bool succeeds;
  };
  const Case cases[] = {{6, 6, true}, {11, 10, false}, {100, 10, false}};
  const auto target = dir_ / "state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    put(target, "old");
    std::vector<milliseconds> sleeps;
    int attempts = 0;
    WriteAtomicHooks hooks;
    hooks.sleep = [&](milliseconds d) { sleeps.push_back(d); };
    hooks.rename = [&](const fs::path& from, const fs::path& to) {
      EXPECT_EQ(read(from), "new");  // complete before the first attempt
      EXPECT_EQ(to, target);
      if (++attempts <= c.failures) return kBusy;
      return real_rename(from, to);
    };

    auto result = write_atomic(target, "new", FileAccess::OwnerOnly, hooks);
    std::vector<milliseconds> expected;
    for (std::size_t k = 1; k <= c.sleeps; ++k) expected.push_back(milliseconds(50 * k));
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(names(), std::set<std::string>{"state.json"});  // no temporary file left
    if (c.succeeds) {
      EXPECT_TRUE(result);
      EXPECT_EQ(read(target), "new");
      continue;
    }
    EXPECT_EQ(attempts, 11);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              CoreError::Io(target, std::error_code(kBusy, std::system_category())));
    EXPECT_EQ(result.error().display(), target.string() + ": " + kBusyText);
    EXPECT_EQ(read(target), "old");
  }
}

TEST_F(WriteAtomicTest, TargetThatCannotBeReplacedKeepsItsContent) {
  // A folder that is not empty cannot be replaced by a file.
  const auto target = dir_ / "busy";
  fs::create_directory(target);
  put(target / "inside", "kept");
  int sleeps = 0;
  WriteAtomicHooks hooks;
  hooks.sleep = [&](milliseconds) { ++sleeps; };
  auto result = write_atomic(target, "new", FileAccess::OwnerOnly, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path(), target);
  EXPECT_EQ(result.error().text(), os_error_text(result.error().code().value()));
  EXPECT_EQ(sleeps, 10);
  EXPECT_EQ(read(target / "inside"), "kept");
  EXPECT_EQ(names(), std::set<std::string>{"busy"});
}

TEST_F(WriteAtomicTest, ErrorTexts) {
  // The folder is missing: the folder, the OS message and the quoted
  // temporary path.
  WriteAtomicHooks hooks;
  hooks.next_name = [] { return std::string("CCCCCC"); };
  const auto missing = dir_ / "missing";
  auto result = write_atomic(missing / "state.json", "x", FileAccess::OwnerOnly, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path(), missing);
#if defined(_WIN32)
  std::string quoted_missing;
  for (char c : missing.string()) {
    quoted_missing.push_back(c);
    if (c == '\\') quoted_missing.push_back(c);
  }
  EXPECT_EQ(result.error().display(), missing.string() + ": " +
                                          os_error_text(ERROR_PATH_NOT_FOUND) + " at path \"" +
                                          quoted_missing + "\\\\.tallowmarch-CCCCCC\"");
#else
  EXPECT_EQ(result.error().display(), missing.string() +
                                          ": No such file or directory (os error 2) at path \"" +
                                          missing.string() + "/.tallowmarch-CCCCCC\"");

  // The current folder is gone: a relative target cannot be placed. (Windows
  // does not let a process's current folder be removed.)
  const auto gone = dir_ / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  result = write_atomic("state.json", "x", FileAccess::OwnerOnly);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), ".: No such file or directory (os error 2)");
#endif
}

TEST_F(WriteAtomicTest, ConcurrentReaderNeverSeesPartialFile) {
  // Distinct contents of distinct sizes, each naming itself on its first
  // line; a torn or truncated read would not match its own name.
  const auto content = [](int i) {
    return std::to_string(i) + "\n" + std::string(512 + (i * 997) % 8192, char('a' + i % 26));
  };
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(write_atomic(target, content(0), FileAccess::OwnerOnly));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<bool> torn{false};
  std::string bad;  // written by the reader before `torn`
  std::thread reader([&] {
    while (!done.load()) {
#if defined(_WIN32)
      // Windows refuses to open the target while it is being replaced
      // (a sharing violation), and refuses to replace it while it is open:
      // the reader pauses so that the writer's retries get through.
      std::this_thread::sleep_for(milliseconds(1));
      std::ifstream in(target, std::ios::binary);
      if (!in.is_open()) continue;
#else
      std::ifstream in(target, std::ios::binary);
#endif
      const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto line = got.find('\n');
      const int i = line == std::string::npos ? -1 : std::atoi(got.substr(0, line).c_str());
      if (i < 0 || got != content(i)) {
        bad = got.substr(0, 64);
        torn = true;
        return;
      }
      ++reads;
    }
  });
  for (int i = 1; i <= 200 && !torn.load(); ++i) {
    ASSERT_TRUE(write_atomic(target, content(i), FileAccess::OwnerOnly));
  }
  done = true;
  reader.join();
  EXPECT_FALSE(torn.load()) << "a reader saw a partial file: " << bad;
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read(target), content(200));
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

}  // namespace
}  // namespace tallowmarch::platform
