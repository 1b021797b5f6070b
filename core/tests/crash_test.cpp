// state.json through a writer killed at random moments: a real process, the
// state_saver program, saves numbered documents in a loop (see
// programs/state_saver.cpp), reporting on its standard output "saved <n>"
// after each save has returned; the test kills it with SIGKILL a few hundred
// times and looks at what the file holds after each death.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "engine_fixtures.hpp"
#include "file_identity.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "peer_program.hpp"
#include "prices/data_addon.hpp"
#include "saver_states.hpp"
#include "state/state.hpp"
#include "tempdir.hpp"

namespace tw = tallowmarch;

namespace {

#if defined(_WIN32)
// A process start costs far more under Wine.
constexpr int kKills = 100;
#else
constexpr int kKills = 300;
#endif
constexpr std::string_view kTempPrefix = ".tallowmarch-";

// The programs the tests kill, built beside them.
std::string saver_program() {
#if defined(_WIN32)
  return tw::test::beside_this_program("state_saver.exe").string();
#else
  return STATE_SAVER;
#endif
}

std::string addon_writer_program() {
#if defined(_WIN32)
  return tw::test::beside_this_program("addon_writer.exe").string();
#else
  return ADDON_WRITER;
#endif
}

// One run of state_saver, its standard output on a pipe.
class Saver {
 public:
  Saver(const std::filesystem::path& data_dir, uint64_t first,
        const std::string& program = saver_program())
      : child_(start(program, data_dir, first)) {}

  // Waits for the next "saved <n>" line; nothing once the program has ended.
  std::optional<uint64_t> next_saved() {
    auto line = child_.read_line(tw::test::Pipe::Out, std::chrono::minutes(2));
    if (!line) return std::nullopt;
    if (!line->starts_with("saved ")) throw std::runtime_error("the program said: " + *line);
    last_ = std::stoull(line->substr(6));
    return last_;
  }

  // Kills the program and reads what it said before it died: the number of
  // its last complete save, if it made one. How it ended is kept.
  std::optional<uint64_t> kill() {
    exit_ = child_.kill();
    while (next_saved()) {
    }
    return last_;
  }

  bool died_of_the_kill() const { return exit_ && exit_->killed; }

 private:
  static tw::test::Child start(const std::string& program, const std::filesystem::path& data_dir,
                               uint64_t first) {
    auto child =
        tw::test::Child::start({.argv = {program, data_dir.string(), std::to_string(first)},
                                .out = tw::test::Stream::capture()});
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }

  tw::test::Child child_;
  std::optional<tw::test::Exit> exit_;
  std::optional<uint64_t> last_;
};

uint64_t chosen_seed() {
  if (const char* given = std::getenv("TALLOWMARCH_CRASH_SEED")) return std::stoull(given);
  return std::random_device{}();
}

// The bytes of save `n`, rendered once for the few numbers a test compares
// with in a row.
class SaveBytes {
 public:
  const std::string& bytes(uint64_t n) {
    std::erase_if(rendered_, [&](const auto& entry) { return entry.first + 1 < n; });
    auto [it, fresh] = rendered_.try_emplace(n);
    if (fresh) it->second = tw::state::to_json(tw::test::saver_state(n));
    return it->second;
  }

 private:
  std::map<uint64_t, std::string> rendered_;
};

// Why `bytes` are neither save `complete` nor the one after it.
std::string what_is_there(const std::string& bytes, uint64_t complete) {
  const auto read = tw::state::from_json(bytes);
  if (!read) {
    return fmt::format("state.json of {} bytes doesn't read: {}", bytes.size(), read.error());
  }
  const auto number = tw::test::saver_number(*read);
  if (!number) return "state.json holds no save number";
  if (*number == complete || *number == complete + 1) {
    return fmt::format("state.json reads as save {} but differs from its bytes", *number);
  }
  return fmt::format("state.json holds save {}, the last complete save was {}", *number, complete);
}

// Removes the temporary files in `dir` and says how many there were.
int remove_temporaries(const std::filesystem::path& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.path().filename().generic_string().starts_with(kTempPrefix)) continue;
    std::filesystem::remove(entry.path());
    ++count;
  }
  return count;
}

}  // namespace

TEST(Crash, StateJsonIsAlwaysAWholeSaveThroughKillsAtRandomMoments) {
  const uint64_t seed = chosen_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (rerun with TALLOWMARCH_CRASH_SEED=" + std::to_string(seed) + ")");
  std::mt19937_64 random(seed);
  tw::test::TempDir dir;
  const auto data_dir = dir / "data";
  const auto file = tw::state_path(data_dir);

  // The save number state.json holds, 0 before the first.
  uint64_t on_disk = 0;
  SaveBytes saves;
  int strays = 0, kills_mid_save = 0, kills_before_a_save = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", state.json held save " +
                 std::to_string(on_disk));
    // After none or one reported save, a random pause: the kill falls
    // before, inside or between saves, and the checks hold for every moment.
    std::optional<uint64_t> last;
    bool exited = false;
    {
      Saver saver(data_dir, on_disk + 1);
      for (auto waits = random() % 2; waits > 0 && !exited; --waits) {
        exited = !saver.next_saved();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
      last = saver.kill();
      ASSERT_FALSE(exited) << "state_saver ended on its own";
      ASSERT_TRUE(saver.died_of_the_kill()) << "state_saver ended on its own";
    }
    const uint64_t complete = last.value_or(on_disk);
    if (!last) ++kills_before_a_save;

    if (!std::filesystem::exists(file)) {
      ASSERT_EQ(on_disk, 0u) << "state.json went missing";
      ASSERT_FALSE(last) << "state.json is missing after save " << *last << " returned";
      continue;
    }
    const std::string bytes = tw::test::read_file(file);
    // The bytes of one whole save are a valid document by making; reading
    // the file back only tells what went wrong.
    std::optional<uint64_t> number;
    for (const uint64_t candidate : {complete, complete + 1}) {
      if (candidate > 0 && bytes == saves.bytes(candidate)) {
        number = candidate;
        break;
      }
    }
    ASSERT_TRUE(number) << what_is_there(bytes, complete);
    if (*number != complete) ++kills_mid_save;
    on_disk = *number;
    // A writer killed between making its temporary file and the rename
    // leaves it behind, and no later save removes it; removed here so that
    // hundreds of them, up to a few MB each, don't pile up.
    strays += remove_temporaries(data_dir);
  }
  std::cout << kKills << " kills, " << on_disk << " saves: " << kills_before_a_save
            << " before the run's first save returned, " << kills_mid_save
            << " after the rename and before the report, " << strays
            << " temporary files left behind\n";
}

TEST(Crash, StartUpRemovesTheTemporaryFilesOfSavesCutShortAndNothingElse) {
  const uint64_t seed = chosen_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  tw::test::TempDir dir;
  const auto data_dir = dir / "data";
  // Until a few kills have left their temporary files.
  int left = 0;
  for (int kill = 0; kill < kKills && left == 0; ++kill) {
    // Save numbers whose documents are megabytes long.
    Saver saver(data_dir, 1 + random() % 1000);
    saver.next_saved();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    saver.kill();
    left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
      left += entry.path().filename().generic_string().starts_with(kTempPrefix);
    }
  }
  ASSERT_GE(left, 1) << "no kill fell inside a save";
  // Names like ours but not ours stay.
  const std::vector<std::string> foreign = {".tallowmarch-notes.txt", ".tallowmarch-ABC",
                                            "x.tallowmarch-ABCDEF"};
  for (const auto& name : foreign) tw::test::write_file(data_dir / name, "mine");
  std::filesystem::create_directory(data_dir / ".tallowmarch-Folder");

  auto engine = tw::test::make_syncer(tw::test::GameFixture(),
                                      std::make_shared<tw::test::MemoryStore>(), data_dir);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    names.push_back(entry.path().filename().generic_string());
  }
  std::ranges::sort(names);
  std::vector<std::string> expected = foreign;
  expected.push_back(".tallowmarch-Folder");
  expected.push_back("state.json");
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected) << left << " temporary files were left";
}

TEST(Crash, DataAddonCutShortStillAsksForTheGamesRestart) {
  const uint64_t seed = chosen_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  int between = 0;
  for (int kill = 0; kill < 12; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    tw::test::TempDir dir;
    const auto addons = dir / "AddOns";
    std::optional<uint64_t> done;
    {
      Saver writer(addons, 1, addon_writer_program());
      // Once the TOC is there, the kill falls inside the write of Data.lua
      // or after it.
      const auto toc = addons / "Tallowmarch_Data" / "Tallowmarch_Data.toc";
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!std::filesystem::exists(toc) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 10'000));
      done = writer.kill();
    }
    const auto folder = addons / "Tallowmarch_Data";
    between += std::filesystem::exists(folder / "Tallowmarch_Data.toc") &&
               !std::filesystem::exists(folder / "Data.lua");
    // The writer's own run reported the installation: nothing left to ask.
    if (done) continue;
    // Cut short: the game has not seen the whole addon, whatever is there.
    EXPECT_EQ(tw::prices::install_data_addon(addons, tw::test::addon_writer_text()),
              tw::DataAddonChange::Installed);
    // What it left behind goes at the first write of a later run, once old
    // enough not to be another program's write under way.
    std::vector<std::filesystem::path> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().generic_string().starts_with(kTempPrefix))
        leftovers.push_back(entry.path());
    }
    for (const auto& path : leftovers) ASSERT_TRUE(tw::test::age_file(path));
    tw::prices::remove_leftovers(addons, std::chrono::seconds(60));
    for (const auto& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  std::cout << between << " kills fell between the TOC and Data.lua\n";
}
