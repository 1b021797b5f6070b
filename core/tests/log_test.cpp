// The log lines on standard error: one format from every thread, however
// loggers come and go, and a bound on the text of the program's lines.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <tallowmarch/log.hpp>

#include "log/log.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;

#if !defined(_WIN32)
namespace {

// Standard error, into a file while the object lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

// Windows: the colour sink writes to the console handle, which moving
// descriptor 2 does not reach.
TEST(Log, LinesKeepTheirFormatWhileOtherThreadsMakeLoggers) {
  tw::test::TempDir dir;
  const auto file = dir / "stderr";
  {
    StderrToFile redirect(file);
    const auto steady = tw::log::get("tallowmarch_core::steady");
    std::atomic<bool> stop = false;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&] {
        while (!stop) steady->warn("a line of a thread that keeps writing");
      });
    }
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
      makers.emplace_back([t] {
        for (int i = 0; i < 1000; ++i) {
          tw::log::get("tallowmarch_test::made_" + std::to_string(t) + "_" + std::to_string(i))
              ->warn("made");
        }
      });
    }
    for (auto& m : makers) m.join();
    stop = true;
    for (auto& w : writers) w.join();
  }
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning tallowmarch_(core::steady|test::made_\d+_\d+): .*)");
  std::istringstream lines(tw::test::read_file(file));
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    ASSERT_TRUE(std::regex_match(text, line)) << "line " << count << ": " << text;
  }
  EXPECT_GE(count, 4000);
}
#endif

TEST(Log, ProgramLinesAreCutToTheirBoundAtACharacter) {
  std::string out;
  EXPECT_EQ(tw::log::clip("short", out), "short");
  const std::string exact(tw::log::kMaxLineText, 'a');
  EXPECT_EQ(tw::log::clip(exact, out), exact);

  // "é" is two bytes; the bound falls inside the last one.
  std::string page = std::string(tw::log::kMaxLineText - 1, 'a') + "\xc3\xa9" + "tail";
  page += std::string(100'000, 'b');
  const auto clipped = tw::log::clip(page, out);
  EXPECT_EQ(clipped, std::string(tw::log::kMaxLineText - 1, 'a') +
                         " [cut: " + std::to_string(page.size()) + " bytes in all]");
}
