// The instance lock on a real data folder: what stands in the lock file's
// place is moved aside and the lock taken, or the lock is refused; it never
// fails open.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/instance_lock.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture gives each test a fresh private folder; mkdtemp rewrites the trailing XXXXXX in
    // place, which is why it is handed the string's own writable buffer, and a null result means
    // no folder was made.
    std::string name = (fs::temp_directory_path() / "tallowmarch-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder = name;
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner permissions are put back before removal because the refusal test leaves the folder
    // read and search only, where remove_all could not unlink the entry inside; errors are
    // swallowed so teardown cannot throw.
    fs::permissions(folder, fs::perms::owner_all, ignored);
    fs::remove_all(folder, ignored);
  }
  fs::path lock_file() const { return folder / kInstanceLockName; }

  fs::path folder;
};

TEST_F(InstanceLockTest, WhatStandsInTheLocksPlaceIsMovedAsideAndTheLockTaken) {
  // Each case builds a different entry that is not a regular file at the lock's path.
  struct Case {
    const char* what;
    void (*make)(const fs::path& lock);
  } const cases[] = {
      {"a folder",
       [](const fs::path& lock) {
         fs::create_directory(lock);
         std::ofstream(lock / "inside") << "kept";
       }},
      {"a dangling link", [](const fs::path& lock) { fs::create_symlink("nowhere", lock); }},
      {"a link to a file",
       [](const fs::path& lock) {
         std::ofstream(lock.parent_path() / "target") << "kept";
         fs::create_symlink("target", lock);
       }},
      {"a pipe", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass starts from an empty folder, so the moved-aside name expected is always the first,
    // ".bad-1", and nothing of the previous case is left.
    fs::remove_all(folder);
    fs::create_directory(folder);
    c.make(lock_file());
    // symlink_status sees a link as a link rather than its target; the kind is compared later with
    // the moved-aside entry to show it was moved, not replaced.
    const auto kind = fs::symlink_status(lock_file()).type();

    auto lock = InstanceLock::take(folder);
    ASSERT_TRUE(lock) << lock.error().text;
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_file())));
    const fs::path aside = folder / (std::string(kInstanceLockName) + ".bad-1");
    EXPECT_EQ(fs::symlink_status(aside).type(), kind);
    if (kind == fs::file_type::directory) {
      EXPECT_TRUE(fs::exists(aside / "inside"));
    }
    // The target only exists in the link case; its four bytes show the lock did not write through
    // the link.
    if (fs::exists(folder / "target")) {
      EXPECT_EQ(fs::file_size(folder / "target"), 4u);
    }
    // Held: a second start is told so.
    auto second = InstanceLock::take(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().refusal, InstanceLock::Refusal::HeldElsewhere);
  }
}

TEST_F(InstanceLockTest, AnEntryThatCannotBeMovedAsideIsARefusal) {
  // Root ignores the folder's missing write permission, so the rename would succeed and no refusal
  // would come.
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in read-only folders";
  fs::create_directory(lock_file());
  // Without write permission entries can be looked up but not renamed, so moving the folder aside
  // fails.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto lock = InstanceLock::take(folder);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().refusal, InstanceLock::Refusal::Failed);
  EXPECT_NE(lock.error().text.find(lock_file().string()), std::string::npos) << lock.error().text;
}

}  // namespace
}  // namespace tallowmarch::app
