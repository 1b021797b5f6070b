// The platform and compiler-extension helpers that the engine's behaviour
// rests on but that no engine test pins down exactly.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <set>
#include <thread>

#include "platform/file_stamp.hpp"
#include "platform/random_id.hpp"
#include "platform/read_file.hpp"
#include "tempdir.hpp"
#include "util/saturating.hpp"

namespace tw = tallowmarch;
namespace fs = std::filesystem;

TEST(Platform, FileStampIsTheSystemsLastWriteTimeAndLength) {
  tw::test::TempDir dir;
  EXPECT_FALSE(tw::platform::file_stamp(dir / "missing"));

  const auto file = dir / "f";
  tw::test::write_file(file, "12345");
#if defined(_WIN32)
  // 100-nanosecond intervals since 1601; set through the system, as the
  // standard library keeps whole seconds only.
  const uint64_t when = 116'444'736'000'000'000u + 17'000'000'001'234'567u;
  {
    const HANDLE h = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FILETIME t{static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &t));
    ::CloseHandle(h);
  }
  const auto stamp = tw::platform::file_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (tw::platform::FileStamp{when, 5}));
#else
  using namespace std::chrono;
  const sys_time<nanoseconds> when{seconds(1'700'000'000) + nanoseconds(123'456'789)};
  fs::last_write_time(file, file_clock::from_sys(when));
  const auto stamp = tw::platform::file_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (tw::platform::FileStamp{1'700'000'000'123'456'789u, 5}));

  // A link is followed to its file. (Making one on Windows needs a privilege.)
  fs::create_symlink(file, dir / "link");
  EXPECT_EQ(tw::platform::file_stamp(dir / "link"), stamp);
#endif
}

// A version settles only once the clock has moved on from the file's last
// change, whatever its last-write time says; any change makes another one.
TEST(Platform, FileVersionSettlesAfterTheClocksTickAndFollowsEveryChange) {
  tw::test::TempDir dir;
  EXPECT_FALSE(tw::platform::file_version(dir / "missing"));
  const auto file = dir / "f";
  tw::test::write_file(file, "12345");
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
  const auto fresh = tw::platform::file_version(file);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->settled) << "just changed, though its write time is old";

  auto settled = tw::platform::file_version(file);
  for (int i = 0; i < 100 && settled && !settled->settled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settled = tw::platform::file_version(file);
  }
  ASSERT_TRUE(settled && settled->settled);
  EXPECT_TRUE(settled->same(*fresh));

  // The same bytes, size and write time, in place and as another file.
  const auto modified = fs::last_write_time(file);
  tw::test::write_file(file, "12345");
  fs::last_write_time(file, modified);
  const auto rewritten = tw::platform::file_version(file);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->stamp, settled->stamp);
  EXPECT_FALSE(rewritten->same(*settled));
  tw::test::write_file(dir / "g", "12345");
  fs::last_write_time(dir / "g", modified);
  fs::rename(dir / "g", file);
  const auto replaced = tw::platform::file_version(file);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->same(*rewritten));
}

TEST(Platform, RandomUuidIsLowerCaseVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = tw::platform::random_uuid();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f'));
      }
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // the RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Util, SaturatingSubStopsAtTheLimits) {
  struct Case {
    int64_t a, b, difference;
  };
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  const Case cases[] = {
      {10, 3, 7},      {3, 10, -7},          {kMax, -1, kMax},    {kMax, kMin, kMax},
      {kMin, 1, kMin}, {kMin, kMax, kMin},   {kMin, kMin, 0},     {-1, kMax, kMin},
      {0, kMin, kMax}, {kMax - 1, -1, kMax}, {kMin + 1, 1, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " - " << c.b);
    EXPECT_EQ(tw::util::saturating_sub(c.a, c.b), c.difference);
  }
}

TEST(Platform, ReadFileReadsRegularFilesWithinTheLimitOnly) {
  tw::test::TempDir dir;
  std::string big(300'000, 'x');
  for (size_t i = 0; i < big.size(); i += 977) big[i] = static_cast<char>('a' + i % 26);
  tw::test::write_file(dir / "big", big);
  tw::test::write_file(dir / "empty", "");
  EXPECT_EQ(tw::platform::read_file(dir / "big", big.size()), big);
  EXPECT_EQ(tw::platform::read_file(dir / "empty", 0), "");
  EXPECT_EQ(tw::platform::read_file(dir / "big", big.size() - 1).error(),
            tw::platform::ReadRefusal::TooLarge);

#if defined(_WIN32)
  EXPECT_EQ(tw::platform::read_file(dir.path(), 10).error().value(), 5);  // ERROR_ACCESS_DENIED
  EXPECT_EQ(tw::platform::read_file(dir / "missing", 10).error().value(),
            2);  // ERROR_FILE_NOT_FOUND
#else
  EXPECT_EQ(tw::platform::read_file(dir / "missing", 10).error(),
            std::errc::no_such_file_or_directory);
  // Neither waits for a writer that never comes nor reads without end: a
  // folder, a pipe, a device, and a link to one are refused at once.
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  for (const auto& special : {dir.path(), fifo, dir / "zero", std::filesystem::path("/dev/null")}) {
    SCOPED_TRACE(special.string());
    EXPECT_EQ(tw::platform::read_file(special, big.size()).error(),
              tw::platform::ReadRefusal::NotRegular);
  }
  // A link to a regular file is read through.
  std::filesystem::create_symlink(dir / "big", dir / "link");
  EXPECT_EQ(tw::platform::read_file(dir / "link", big.size()), big);
#endif
}
