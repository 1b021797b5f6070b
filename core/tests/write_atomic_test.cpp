#include "platform/write_atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/error_text.hpp"
#include "util/paths.hpp"

namespace tallowmarch::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tm-write-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(saved_cwd_, ec);
    fs::remove_all(dir_, ec);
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

  fs::path dir_;
  fs::path saved_cwd_ = fs::current_path();
};

TEST_F(WriteAtomicTest, WritesWholeFileWithExactPermission) {
  struct Case {
    FileAccess access;
    mode_t mode;
    mode_t umask;
  };
  const Case cases[] = {{FileAccess::OwnerOnly, 0600, 022},
                        {FileAccess::OwnerOnly, 0600, 0},
                        {FileAccess::Everyone, 0644, 077}};
  const auto target = dir_ / "state.json";
  put(target, "old bytes that are longer than the new ones");
  fs::permissions(target, fs::perms(0666));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const mode_t old_umask = ::umask(c.umask);
    auto written = write_atomic(target, "{}", c.access);
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(read(target), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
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
  EXPECT_EQ(
      result.error(),
      CoreError::Io("sub", "too many temporary files exist at path " + util::quoted(dir_ / "sub"),
                    std::error_code(EEXIST, std::system_category())));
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
      if (++attempts <= c.failures) return EBUSY;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
              CoreError::Io(target, std::error_code(EBUSY, std::system_category())));
    EXPECT_EQ(result.error().display(),
              target.string() + ": Device or resource busy (os error 16)");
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
  EXPECT_EQ(result.error().display(), missing.string() +
                                          ": No such file or directory (os error 2) at path \"" +
                                          missing.string() + "/.tallowmarch-CCCCCC\"");

  // The current folder is gone: a relative target cannot be placed.
  const auto gone = dir_ / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  result = write_atomic("state.json", "x", FileAccess::OwnerOnly);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), ".: No such file or directory (os error 2)");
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
      const std::string got = read(target);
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
