// state.json through a writer killed at random moments: a real process, the
// state_saver program, saves numbered documents in a loop (see
// programs/state_saver.cpp), reporting on its standard output "saved <n>"
// after each save has returned; the test kills it with SIGKILL a few hundred
// times and looks at what the file holds after each death.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_fixtures.hpp"
#include "file_identity.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "peer_program.hpp"
#include "prices/data_addon.hpp"
#include "saver_states.hpp"
#include "state/state.hpp"
#include "tempdir.hpp"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace tw = tallowmarch;

namespace {

#if defined(_WIN32)
// A process start costs far more under Wine.
constexpr int kKills = 100;
#else
constexpr int kKills = 300;
#endif
constexpr std::string_view kTempPrefix = ".tallowmarch-";

// One run of state_saver, its standard output on a pipe.
class Saver {
 public:
#if defined(_WIN32)
  Saver(const std::filesystem::path& data_dir, uint64_t first,
        std::string_view name = "state_saver.exe") {
    const auto program = tw::test::beside_this_program(name);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&out_, &write_end, &inherit, 0) ||
        !::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0))
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command =
        L"\"" + program.native() + L"\" \"" + data_dir.native() + L"\" " + std::to_wstring(first);
    PROCESS_INFORMATION info{};
    const bool spawned = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                          0, nullptr, nullptr, &startup, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(write_end);
    if (!spawned) {
      ::CloseHandle(out_);
      throw std::system_error(static_cast<int>(error), std::system_category(), "CreateProcessW");
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
  }
  ~Saver() {
    if (process_) kill();
    ::CloseHandle(out_);
  }
#else
  Saver(const std::filesystem::path& data_dir, uint64_t first, const char* program = STATE_SAVER) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string dir = data_dir.string();
    const std::string number = std::to_string(first);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(number.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (spawned != 0) {
      ::close(out_);
      throw std::system_error(spawned, std::system_category(),
                              std::string("posix_spawn ") + program);
    }
  }
  ~Saver() {
    if (pid_ > 0) kill();
    ::close(out_);
  }
#endif
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Waits for the next "saved <n>" line; nothing once the program has ended.
  std::optional<uint64_t> next_saved() {
    for (;;) {
      if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
        const std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (!line.starts_with("saved ")) throw std::runtime_error("the program said: " + line);
        last_ = std::stoull(line.substr(6));
        return last_;
      }
      char chunk[256];
#if defined(_WIN32)
      DWORD n = 0;
      if (!::ReadFile(out_, chunk, sizeof chunk, &n, nullptr) || n == 0) return std::nullopt;
#else
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
#endif
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Kills the program and reads what it said before it died: the number of
  // its last complete save, if it made one. How it ended is kept.
  std::optional<uint64_t> kill() {
#if defined(_WIN32)
    ::TerminateProcess(process_, kKilled);
    ::WaitForSingleObject(process_, INFINITE);
    ::GetExitCodeProcess(process_, &exit_code_);
    ::CloseHandle(std::exchange(process_, nullptr));
#else
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status_, 0);
    pid_ = -1;
#endif
    while (next_saved()) {
    }
    return last_;
  }

  bool died_of_the_kill() const {
#if defined(_WIN32)
    return exit_code_ == kKilled;
#else
    return WIFSIGNALED(wait_status_) && WTERMSIG(wait_status_) == SIGKILL;
#endif
  }

 private:
#if defined(_WIN32)
  // The exit code the kill gives, which state_saver never returns itself.
  static constexpr UINT kKilled = 137;
  HANDLE process_ = nullptr;
  HANDLE out_ = nullptr;
  DWORD exit_code_ = 0;
#else
  pid_t pid_ = -1;
  int out_ = -1;
  int wait_status_ = 0;
#endif
  std::string buffer_;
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
#if defined(_WIN32)
      Saver writer(addons, 1, "addon_writer.exe");
#else
      Saver writer(addons, 1, ADDON_WRITER);
#endif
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
