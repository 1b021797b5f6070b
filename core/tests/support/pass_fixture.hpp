#pragma once

// The fixture of the tests that drive the whole engine without a window: a
// game laid out in a Wine prefix, the addon's saved-variables files, and the
// fake network, driven through Syncer::run_pass with chosen times. Scans go
// in through write_scans; prices are served by serve_prices.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_fixtures.hpp"
#include "fakenet/fakenet.hpp"
#include "file_identity.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "price_fixtures.hpp"
#include "secrets/secrets.hpp"

namespace tallowmarch::test {

inline constexpr int64_t kNow = 1'750'000'000;

inline const std::vector<AuctionLine> kLinesA = {
    {"19019", 1, 50000, 40000, 2}, {"2589:-3", 20, 1200, 1000, 1}, {"2589", 5, 900, 800, 3}};
inline const std::vector<fakenet::Ksf1Row> kRowsA = {
    {2589, -3, 20, 1200, 1000, 1}, {2589, 0, 5, 900, 800, 3}, {19019, 0, 1, 50000, 40000, 2}};
inline const std::vector<AuctionLine> kLinesB = {{"1", 2, 300, 100, 0}, {"1", 1, 100, 100, 0}};

// A scan of `lines` in the addon's plain CSV form, and the same deflated and
// in base64.
ScanSpec csv_scan(std::string id, int64_t time, const std::vector<AuctionLine>& lines,
                  std::string market = "EU-Kazzak-Horde");
ScanSpec deflate_scan(std::string id, int64_t time, const std::vector<AuctionLine>& lines,
                      std::string market = "US-Area52-Alliance");

class PassFixture : public ::testing::Test {
 protected:
  GameFixture game;
  fakenet::FakeNetwork net;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  int64_t wall = kNow;
  std::filesystem::path install;

  void SetUp() override {
    write_file(
        state_path(game.data_dir()),
        fmt::format(R"({{"settings":{{"site_url":"{}","ingest_url":"{}","prices_url":"{}"}}}})",
                    net.base_url(), net.base_url(), net.prices_url()));
    install = game.make_install();
    net.set_price_file("markets.json", index_file({}));
  }

  void sign_in() {
    store->entries[secrets::user_name(game.data_dir())] = {net.site().session, "label"};
  }

  Syncer make() {
    return make_syncer(game, store, [this] { return wall; });
  }

  // state.json as the last pass left it.
  State saved() const { return saved_state(game.data_dir()); }
  UploadRecord saved_upload(const std::string& id) const {
    const auto uploads = saved().uploads;
    const auto it = uploads.find(id);
    EXPECT_NE(it, uploads.end()) << id;
    return it == uploads.end() ? UploadRecord{} : it->second;
  }

  // Signs in through the device flow, approved at once, as the worker loop
  // polls it.
  void sign_in_through_device(Syncer& engine, int64_t now) {
    net.set_device({.initial = fakenet::GrantState::Approved});
    ASSERT_TRUE(engine.start_sign_in());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!engine.poll_sign_in(now)) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the sign-in never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void write_scans(const std::string& account, const std::vector<ScanSpec>& scans,
                   std::optional<int64_t> written = kNow - 100) {
    game.write_saved_variables(install, account, export_lua(written, "2.4.1", scans));
  }

  // Two prices: EU-Kazzak-Horde and US-Area52-Alliance, listed in markets.json.
  // A first check at kNow stores both markets of serve_prices, then the index
  // lists three newer ones, the second at `second_path` (not served here).
  // Returns the index ETag of the first check.
  std::optional<std::string> newer_index_after_a_check(Syncer& engine,
                                                       const std::string& second_path) {
    serve_prices();
    engine.run_pass(kNow, false);
    auto old_index_etag = saved().markets_etag;
    EXPECT_TRUE(old_index_etag);
    net.set_price_file("markets.json",
                       index_file({{"EU-Kazzak-Horde", "eu/kazzak-horde-2.json", kNow},
                                   {"US-Area52-Alliance", second_path, kNow},
                                   {"KR-Azshara-Horde", "kr/azshara.json", kNow}}));
    net.set_price_file("eu/kazzak-horde-2.json", market_file("EU-Kazzak-Horde", kNow, {}));
    net.set_price_file("kr/azshara.json", market_file("KR-Azshara-Horde", kNow, {}));
    return old_index_etag;
  }

  void serve_prices(int64_t generated = kNow - 10) {
    net.set_price_file("markets.json",
                       index_file({{"EU-Kazzak-Horde", "eu/kazzak-horde.json", generated},
                                   {"US-Area52-Alliance", "us/area52-alliance.json", generated}}));
    net.set_price_file("eu/kazzak-horde.json", market_file("EU-Kazzak-Horde", generated,
                                                           {R"(["19019",50000,40000,3,0.125])",
                                                            R"(["2589:-3",1200,null,9,2])"}));
    net.set_price_file("us/area52-alliance.json", market_file("US-Area52-Alliance", generated - 5,
                                                              {R"(["1",100,90,1,null])"}));
  }

  // Signed in, after a first pass that stored the prices of serve_prices and
  // installed the data addon.
  Syncer engine_with_prices() {
    sign_in();
    serve_prices();
    auto engine = make();
    engine.run_pass(kNow, false);
    return engine;
  }

  // The files a pass writes: state.json and the data addon's two.
  std::vector<std::filesystem::path> saved_files() const {
    const auto folder = install / "Interface" / "AddOns" / "Tallowmarch_Data";
    return {state_path(game.data_dir()), folder / "Data.lua", folder / "Tallowmarch_Data.toc"};
  }

  size_t price_requests() const { return net.requests_to("/v1/prices/markets.json").size(); }
  size_t token_requests() const { return net.requests_to("/api/auth/token").size(); }
};

// Replaces the file's bytes with `text`, padded with blank lines to the old
// length, and puts its time stamp back: a reader that goes by the stamp sees
// no change.
void rewrite_keeping_stamp(const std::filesystem::path& file, std::string text);

std::optional<MarketInfo> market(const Status& status, std::string_view key);

// What a reader of a file can tell about it: whether it is the same file,
// written at the same time, with the same bytes.
struct FileSeen {
  FileIdentity identity;
  std::string bytes;

  friend bool operator==(const FileSeen&, const FileSeen&) = default;
};

FileSeen seen(const std::filesystem::path& file);

// What a player may do to a file between two passes.
struct HandEdit {
  const char* name;
  void (*apply)(const std::filesystem::path&);
};

extern const HandEdit kHandEdits[3];

size_t activity_count(const Status& status, std::string_view prefix);

}  // namespace tallowmarch::test
