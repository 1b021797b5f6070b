/*
 * Tests the updater that turns a downloaded package into a program and puts it in place of the
 * running executable. Helpers build zip packages in memory with libarchive and ELF byte strings,
 * and tables of cases drive executable_from_package and check_program. ReplacerTest runs
 * ExecutableReplacer on a temporary folder with a hand-over whose callbacks only count calls,
 * where the guard counts as taken once the started program has written its pid to a "taken" file.
 * The programs started are START_RECORDER, steered through a "behave" file in the folder.
 */
#include "update/self_replace.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "config/identity.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes, with no terminating zero.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The string literal is split after the escape so that "E" is not read as one more hex digit; the
// explicit length 4 keeps exactly the four magic bytes.
Bytes elf(std::string_view marker) {
  return bytes_of(std::string("\x7f"
                              "ELF",
                              4) +
                  std::string(marker));
}

// Reads the whole file in binary; a file that cannot be opened gives no bytes.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the bytes unchanged.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// An entry of a zip to build: type is a libarchive AE_IF* file type, mode the permission bits,
// link the target of a symbolic link.
struct ZipEntry {
  std::string path;
  unsigned type;
  unsigned mode;
  Bytes content;
  std::string link;  // for symbolic links
};

// Regular files keep the mode given, folders are 0755, and links are 0777 with their target.
ZipEntry file(std::string path, unsigned mode, Bytes content) {
  return {std::move(path), AE_IFREG, mode, std::move(content), ""};
}
ZipEntry folder(std::string path) {
  return {std::move(path), AE_IFDIR, 0755, {}, ""};
}
ZipEntry symlink(std::string path, std::string target) {
  return {std::move(path), AE_IFLNK, 0777, {}, std::move(target)};
}

// A zip archive written by libarchive, which keeps every path as given.
Bytes zip(const std::vector<ZipEntry>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // Room for every entry stored as it is, so that no write fails part way
  // (a failed write leaves the writer's compressor behind).
  std::size_t room = 1 << 20;
  for (const ZipEntry& e : entries) room += e.content.size() + e.path.size() + 1024;
  std::vector<std::uint8_t> buffer(room);
  std::size_t used = 0;
  // libarchive writes into the buffer and updates `used` with the number of bytes written so far.
  EXPECT_EQ(archive_write_open_memory(writer, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    // A link target is set only when one is given.
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    // The size is set from the content, and data is written only for non-empty content.
    if (!e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  // Cuts the buffer to the bytes actually written, so an empty list gives only the zip's closing
  // records.
  buffer.resize(used);
  return buffer;
}

TEST(PackageTest, FindsTheProgramOrRefusesThePackage) {
  const Bytes program = elf("new build");
  Bytes corrupt = zip({file("tallowmarch", 0755, program)});
  // A real one-program zip, cut in half and with bytes 4 to 29 overwritten; the first four bytes,
  // the zip signature, stay, so it still looks like a zip but cannot be read.
  corrupt.resize(corrupt.size() / 2);
  std::fill(corrupt.begin() + 4, corrupt.begin() + 30, 0xff);

  struct Case {
    std::string name;
    Bytes package;
    std::string expected;  // the program's bytes' marker, or the refusal
    bool ok;
  };
  // A package is taken when one entry counts as the program: the one executable entry, or the ELF
  // file when no entry has an executable mode. Links, paths leaving the folder, no program or two
  // programs are refused.
  const std::vector<Case> cases{
      {"bare ELF", program, "new build", true},
      {"zip with one executable",
       zip({folder("tallowmarch-0.3.0/"),
            file("tallowmarch-0.3.0/README", 0644, bytes_of("read me")),
            file("tallowmarch-0.3.0/tallowmarch", 0755, program)}),
       "new build", true},
      {"zip without modes, the ELF file counts",
       zip({file("notes.txt", 0644, bytes_of("notes")), file("tallowmarch", 0644, program)}),
       "new build", true},
      {"zip with two executables",
       zip({file("tallowmarch", 0755, program), file("helper", 0755, bytes_of("#!/bin/sh\n"))}),
       "The update package holds more than one program: tallowmarch and helper", false},
      {"zip with none", zip({file("README", 0644, bytes_of("read me"))}),
       "The update package holds no program", false},
      {"empty zip", zip({}), "The update package holds no program", false},
      {"zip with a symlink",
       zip({file("tallowmarch", 0755, program), symlink("latest", "tallowmarch")}),
       "The update package holds a link: latest", false},
      {"zip with ../x", zip({file("../x", 0755, program)}),
       "The update package holds a path outside its folder: ../x", false},
      {"zip with a .. inside", zip({file("bin/../../x", 0755, program)}),
       "The update package holds a path outside its folder: bin/../../x", false},
      {"zip with an absolute path", zip({file("/usr/bin/tallowmarch", 0755, program)}),
       "The update package holds a path outside its folder: /usr/bin/tallowmarch", false},
      {"corrupt zip", corrupt, "The update package is not a readable zip archive: ", false},
      {"empty package", {}, "The update package is empty", false},
      {"neither ELF nor zip", bytes_of("#!/bin/sh\necho hi\n"),
       "The update package is neither a program nor a zip archive", false},
  };
  // On success the bytes must equal the program exactly; on failure only the refusal's start is
  // compared, so the reader's message after "archive: " is not pinned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = executable_from_package(c.package);
    if (c.ok) {
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_EQ(*found, program);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(found.error().starts_with(c.expected)) << found.error();
    }
  }
}

TEST(PackageTest, RefusesMoreThanTheUnpackedLimit) {
  const Bytes big(4096, 'x');
  // The limit, in bytes, is 4000: the 4096-byte entry alone is more than that, so the zip is
  // refused.
  const auto zipped = executable_from_package(
      zip({file("a", 0644, big), file("tallowmarch", 0755, elf("x"))}), 4000);
  ASSERT_FALSE(zipped.has_value());
  // The limit is shown in whole MiB, so 4000 bytes rounds down to 0.
  EXPECT_EQ(zipped.error(), "The update package unpacks to more than 0 MiB");

  // 4 magic bytes and 5000 markers make 5004 bytes: refused under 4000, taken when the limit
  // equals its size, so a package exactly at the limit passes.
  Bytes bare = elf(std::string(5000, 'x'));
  EXPECT_FALSE(executable_from_package(bare, 4000).has_value());
  EXPECT_TRUE(executable_from_package(bare, bare.size()).has_value());
}

// The running test program: an executable this computer runs.
Bytes own_program() {
  // The test binary itself, a real ELF executable for the machine running the test.
  return read_file("/proc/self/exe");
}

template <typename T>
void put(Bytes& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(ProgramCheck, TakesOnlyAWholeExecutableOfThisComputer) {
  const Bytes own = own_program();
  // The header must fit, so the field writes below stay inside the copy.
  ASSERT_GT(own.size(), sizeof(Elf64_Ehdr));
  // Each copy changes one header field: the machine, the class, the byte order, or the type
  // (relocatable or core).
  Bytes arm = own;
  put<std::uint16_t>(arm, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64);
  Bytes thirty_two = own;
  thirty_two[EI_CLASS] = ELFCLASS32;
  Bytes big_endian = own;
  big_endian[EI_DATA] = ELFDATA2MSB;
  Bytes object = own;
  put<std::uint16_t>(object, offsetof(Elf64_Ehdr, e_type), ET_REL);
  Bytes core = own;
  put<std::uint16_t>(core, offsetof(Elf64_Ehdr, e_type), ET_CORE);
  // Halved and header-only copies are ELF files that end early; both are refused as cut short.
  const Bytes half(own.begin(), own.begin() + static_cast<long>(own.size() / 2));
  const Bytes header_only(own.begin(), own.begin() + sizeof(Elf64_Ehdr));
  const Bytes magic_only = elf("");

  // Only the start is compared; the details after the parenthesis are not pinned.
  const std::string other = "The update's program is for another kind of computer (";
  const std::string cut = "The update's program is cut short";
  const std::vector<std::tuple<std::string, Bytes, std::string>> cases{
      {"this program", own, ""},
      {"this program with a tail",
       [&] {
         Bytes tail = own;
         tail.push_back('x');
         return tail;
       }(),
       ""},
      {"another machine", arm, other},
      {"another class", thirty_two, other},
      {"another byte order", big_endian, other},
      {"an object file", object, "The update's program is not an executable"},
      {"a core file", core, "The update's program is not an executable"},
      {"cut in half", half, cut},
      {"the header alone", header_only, cut},
      {"the magic alone", magic_only, "The update's program is not an ELF executable"},
      {"a script", bytes_of("#!/bin/sh\n"), "The update's program is not an ELF executable"},
  };
  for (const auto& [name, program, refusal] : cases) {
    SCOPED_TRACE(name);
    const auto checked = check_program(program);
    // An empty refusal marks a case that must pass.
    if (refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().starts_with(refusal)) << checked.error();
    }
  }
}

class ReplacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named with the pid and the test's name, so tests of this fixture never share
    // one.
    folder_ = fs::temp_directory_path() /
              ("self-replace-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    target_ = folder_ / "tallowmarch";
    write_file(target_, bytes_of("old program"));
    // The old program is owner read and write only, so the first test can see that install sets
    // the new program's permissions.
    fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The guard is "taken" when the new program wrote its pid beside itself.
  ExecutableReplacer replacer(std::chrono::milliseconds bound = kTakeOverBound) {
    // The first callback counts into released_ and returns true; the second reads a pid from
    // "taken" and is true only when it equals the pid asked about; the third counts into
    // taken_back_.
    InstanceHandOver hand_over{[this] { return ++released_ > 0; },
                               [this](pid_t pid) {
                                 std::ifstream in(folder_ / "taken");
                                 pid_t taken = 0;
                                 return static_cast<bool>(in >> taken) && taken == pid;
                               },
                               [this] { ++taken_back_; }};
    // The first argument is not the target: the "started" file in the first test begins with the
    // target's path instead, then the remaining arguments, with "two words" kept as one.
    return ExecutableReplacer(
        target_, {"/somewhere/else/tallowmarch", "--hidden", "two words"}, std::move(hand_over),
        [this] { ++ended_; }, bound);
  }

  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    // Sorted so the comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
  fs::path target_;
  int released_ = 0;
  int taken_back_ = 0;
  int ended_ = 0;
};

TEST_F(ReplacerTest, HandsOverOnceTheNewProgramHoldsTheGuard) {
  // This process's files stay with it: the new program gets none of them.
  const int inherited = ::open("/dev/null", O_RDONLY);
  // At least 3, so the descriptor is not a standard stream; it stays open until install returns.
  ASSERT_GE(inherited, 3);
  const Bytes program = read_file(START_RECORDER);
  const auto installed = replacer().install(zip({file("tallowmarch", 0755, program)}));
  ::close(inherited);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(target_), program);
  // The new program is 0755 although the file it replaced was 0600.
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // One release, one end and no take-back: the hand-over succeeded.
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(ended_, 1);
  EXPECT_EQ(taken_back_, 0);
  EXPECT_EQ(read_file(folder_ / "started"), bytes_of(target_.string() + "\n--hidden\ntwo words\n"));
  // The old program kept beside the new one is gone with the hand-over.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"started", "taken", "tallowmarch"}));
}

// A new program that cannot start, ends, crashes or never takes the guard:
// the old one is back in place, holds the guard again, and the player is told.
TEST_F(ReplacerTest, ANewProgramThatDoesNotTakeOverIsRolledBack) {
  const Bytes old_program = read_file(target_);
  const Bytes program = read_file(START_RECORDER);
  // What "behave" holds, and the reason the refusal must give; the hang uses a bound of 1000 ms,
  // shown as "1 s".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"exit", "it ended with code 3"},
      {"crash", std::string("it was ended by ") + strsignal(SIGSEGV)},
      {"hang", "it did not take over within 1 s"},
  };
  for (const auto& [behave, why] : cases) {
    SCOPED_TRACE(behave);
    write_file(folder_ / "behave", bytes_of(behave));
    // The fixture lives across the loop, so the counters start again at zero for each case.
    released_ = taken_back_ = ended_ = 0;
    const auto installed = replacer(std::chrono::milliseconds(1000))
                               .install(zip({file("tallowmarch", 0755, program)}));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "The update did not start (" + why +
                                     "); Tallowmarch keeps running version " +
                                     std::string(kVersion));
    EXPECT_EQ(read_file(target_), old_program);
    // The guard was released once and taken back once, and the end callback was never reached.
    EXPECT_EQ(released_, 1);
    EXPECT_EQ(taken_back_, 1);
    EXPECT_EQ(ended_, 0);
    // Only the control files and the restored program remain; "started" shows the new program ran.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"behave", "started", "tallowmarch"}));
    // Removed so the next case's "started" comes from its own run.
    fs::remove(folder_ / "started");
  }
}

// check() applies the package and program checks of install() but writes nothing, starts nothing
// and leaves the guard alone.
TEST_F(ReplacerTest, ChecksWhatItCanWithoutWritingOrRunning) {
  Bytes arm = own_program();
  put<std::uint16_t>(arm, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64);
  auto replacer_ = replacer();
  EXPECT_TRUE(replacer_.check(zip({file("tallowmarch", 0755, read_file(START_RECORDER))})));
  EXPECT_EQ(replacer_.check(zip({file("../tallowmarch", 0755, own_program())})).error(),
            "The update package holds a path outside its folder: ../tallowmarch");
  const auto foreign = replacer_.check(arm);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().starts_with("The update's program is for another kind of computer"));
  // The refusal at install time is the same, and nothing was written.
  EXPECT_EQ(replacer_.install(arm).error(), foreign.error());
  // The folder is writable, so installing is possible.
  EXPECT_TRUE(replacer_.can_install());
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"tallowmarch"});
  // No release: the refusal came before any hand-over.
  EXPECT_EQ(released_, 0);
}

TEST_F(ReplacerTest, FailuresKeepTheOldProgramAndLeaveNoTemporaryFile) {
  // A refused package writes nothing.
  EXPECT_FALSE(replacer().install(bytes_of("not a program")).has_value());
  EXPECT_EQ(read_file(target_), bytes_of("old program"));

  // A folder that is not there cannot take the new program.
  const fs::path missing = folder_ / "gone" / "tallowmarch";
  // Called directly, outside any replacer, so the fixture's counters stay at zero.
  auto refused = replace_executable(missing, elf("new"));
  ASSERT_FALSE(refused.has_value());
  // The refusal names the folder and ends with the system's message for the failed call.
  EXPECT_EQ(refused.error(), "Tallowmarch can't update itself in " +
                                 missing.parent_path().string() + ": No such file or directory");

  // The copy is written, but cannot take the place of a folder.
  const fs::path occupied = folder_ / "occupied";
  fs::create_directories(occupied / "inside");
  // The target is a folder that is not empty, so the copy cannot be renamed over it.
  refused = replace_executable(occupied, elf("new"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Tallowmarch can't update itself in " + folder_.string() +
                                          ": putting the new program in place failed: "))
      << refused.error();
  // Only "occupied" and the old program remain, so the copy written beside them was removed.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"occupied", "tallowmarch"}));
  EXPECT_EQ(released_, 0);
  EXPECT_EQ(ended_, 0);
}

}  // namespace
}  // namespace tallowmarch::app
