// A pass on a full disk: the game and the data folder on a tmpfs of 4 MiB of
// the test's own, filled by a file until the new files no longer fit.
// Linux only: a small file system of a test's own needs a Linux mount.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine_fixtures.hpp"
#include "fakenet/fakenet.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "price_fixtures.hpp"
#include "secrets/secrets.hpp"

namespace tw = tallowmarch;
using tw::test::index_file;
using tw::test::market_file;

namespace {

constexpr int64_t kNow = 1'750'000'000;
// Less than either new file needs, so that each write fails part-way.
constexpr off_t kRoomLeft = 16 * 1024;

// A tmpfs of 4 MiB mounted on a fresh folder while the object lives.
class Tmpfs {
 public:
  Tmpfs() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") ==
        0) {
      mounted_ = true;
    } else {
      failure_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }

 private:
  tw::test::TempDir dir_;
  bool mounted_ = false;
  std::string failure_;
};

// Fills the file system of `file` up, then frees `room` bytes again.
void fill_leaving(const std::filesystem::path& file, off_t room) {
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string chunk(64 * 1024, 'x');
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    size += n;
  }
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  EXPECT_EQ(::ftruncate(fd, std::max<off_t>(0, size - room)), 0) << std::strerror(errno);
  ::close(fd);
}

// The temporary files of the writers anywhere under `root`.
std::vector<std::filesystem::path> temporaries(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".tallowmarch-"))
      found.push_back(entry.path());
  }
  return found;
}

bool has_activity(const tw::Status& status, std::string_view prefix) {
  return std::ranges::any_of(
      status.activity, [&](const tw::ActivityEntry& e) { return e.text.starts_with(prefix); });
}

class FullDisk : public ::testing::Test {
 protected:
  std::optional<Tmpfs> disk;
  std::optional<tw::test::GameFixture> game;
  tw::fakenet::FakeNetwork net;
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  std::filesystem::path data_lua, toc;

  void SetUp() override {
    disk.emplace();
    if (!disk->mounted()) {
      GTEST_SKIP() << "a tmpfs can't be mounted here (" << disk->failure() << ", as uid "
                   << ::geteuid()
                   << "): it takes root, or CAP_SYS_ADMIN, in a system that allows mounts";
    }
    game.emplace(disk->path());
    tw::test::write_file(
        tw::state_path(game->data_dir()),
        fmt::format(R"({{"settings":{{"site_url":"{}","ingest_url":"{}","prices_url":"{}"}}}})",
                    net.base_url(), net.base_url(), net.prices_url()));
    const auto addon = game->make_install() / "Interface" / "AddOns" / "Tallowmarch_Data";
    data_lua = addon / "Data.lua";
    toc = addon / "Tallowmarch_Data.toc";
    store->entries[tw::secrets::user_name(game->data_dir())] = {net.site().session, "label"};
  }

  void TearDown() override {
    game.reset();
    disk.reset();
  }

  // One market of `rows` rows generated at `generated`, listed in markets.json.
  void serve_prices(int64_t generated, int rows) {
    std::vector<std::string> lines;
    for (int i = 1; i <= rows; ++i)
      lines.push_back(fmt::format(R"(["{}",{},{},{},0.5])", i, 100 + i, 90 + i, i % 7));
    net.set_price_file("markets.json",
                       index_file({{"EU-Kazzak-Horde", "eu/kazzak-horde.json", generated}}));
    net.set_price_file("eu/kazzak-horde.json", market_file("EU-Kazzak-Horde", generated, lines));
  }
};

}  // namespace

TEST_F(FullDisk, AFailedPassKeepsTheOldFilesAndTheNextOneWritesOnceThereIsRoom) {
  serve_prices(kNow - 10, 2);
  auto engine = tw::test::make_syncer(*game, store);
  auto status = engine.run_pass(kNow, false);
  ASSERT_FALSE(status.error) << *status.error;
  const std::string old_state = tw::test::read_file(tw::state_path(game->data_dir()));
  const std::string old_data = tw::test::read_file(data_lua);
  const std::string old_toc = tw::test::read_file(toc);

  // Newer prices, whose Data.lua and state.json each need more than the room
  // that is left.
  serve_prices(kNow, 3000);
  const auto filler = disk->path() / "filler";
  fill_leaving(filler, kRoomLeft);
  status = engine.run_pass(kNow + 600, true);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("Couldn't save settings: ")) << *status.error;
  EXPECT_NE(status.error->find("No space left on device"), std::string::npos) << *status.error;
  EXPECT_TRUE(has_activity(status, "Couldn't write prices: "));
  EXPECT_TRUE(has_activity(status, "Downloaded new prices for 1 market(s)"));
  EXPECT_EQ(tw::test::read_file(tw::state_path(game->data_dir())), old_state);
  EXPECT_EQ(tw::test::read_file(data_lua), old_data);
  EXPECT_EQ(tw::test::read_file(toc), old_toc);
  EXPECT_EQ(temporaries(disk->path()), std::vector<std::filesystem::path>{});

  // Room again: the prices downloaded before go to both files.
  std::filesystem::remove(filler);
  status = engine.run_pass(kNow + 601, false);
  EXPECT_FALSE(status.error) << *status.error;
  const auto saved = tw::test::saved_state(game->data_dir());
  ASSERT_EQ(saved.markets.size(), 1u);
  EXPECT_EQ(saved.markets.at("EU-Kazzak-Horde").prices->generated, kNow);
  EXPECT_NE(tw::test::read_file(data_lua).find("\n3000,3100,3090,4,0.5\n"), std::string::npos);
  EXPECT_EQ(tw::test::read_file(toc), old_toc);
  EXPECT_EQ(temporaries(disk->path()), std::vector<std::filesystem::path>{});
}
