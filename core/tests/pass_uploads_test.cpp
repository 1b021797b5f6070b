// The whole engine without a window: a game laid out in a Wine prefix, the
// addon's saved-variables files, and the fake network, driven through
// Syncer::run_pass with chosen times.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "engine_fixtures.hpp"
#include "fakenet/fakenet.hpp"
#include "file_identity.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "platform/error_text.hpp"
#include "price_fixtures.hpp"
#include "secrets/secrets.hpp"
#include "sync/run.hpp"

namespace tw = tallowmarch;
using tw::UploadStatus;
using tw::fakenet::Canned;
using tw::fakenet::Endpoint;
using tw::fakenet::FakeNetwork;
using tw::fakenet::GrantState;
using tw::fakenet::Ksf1Row;
using tw::test::AuctionLine;
using tw::test::index_file;
using tw::test::market_file;
using tw::test::ScanSpec;

namespace {

constexpr int64_t kNow = 1'750'000'000;

const std::vector<AuctionLine> kLinesA = {
    {"19019", 1, 50000, 40000, 2}, {"2589:-3", 20, 1200, 1000, 1}, {"2589", 5, 900, 800, 3}};
const std::vector<Ksf1Row> kRowsA = {
    {2589, -3, 20, 1200, 1000, 1}, {2589, 0, 5, 900, 800, 3}, {19019, 0, 1, 50000, 40000, 2}};
const std::vector<AuctionLine> kLinesB = {{"1", 2, 300, 100, 0}, {"1", 1, 100, 100, 0}};

ScanSpec csv_scan(std::string id, int64_t time, const std::vector<AuctionLine>& lines,
                  std::string market = "EU-Kazzak-Horde") {
  ScanSpec s;
  s.id = std::move(id);
  s.time = time;
  s.auctions = static_cast<int64_t>(lines.size());
  s.market = std::move(market);
  s.data = tw::test::scan_csv(lines);
  return s;
}

ScanSpec deflate_scan(std::string id, int64_t time, const std::vector<AuctionLine>& lines,
                      std::string market = "US-Area52-Alliance") {
  ScanSpec s = csv_scan(std::move(id), time, lines, std::move(market));
  s.encoding = "deflate+base64";
  s.data = tw::test::deflate_base64(s.data);
  return s;
}

class Engine : public ::testing::Test {
 protected:
  tw::test::GameFixture game;
  FakeNetwork net;
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  int64_t wall = kNow;
  std::filesystem::path install;

  void SetUp() override {
    tw::test::write_file(
        tw::state_path(game.data_dir()),
        fmt::format(R"({{"settings":{{"site_url":"{}","ingest_url":"{}","prices_url":"{}"}}}})",
                    net.base_url(), net.base_url(), net.prices_url()));
    install = game.make_install();
    net.set_price_file("markets.json", index_file({}));
  }

  void sign_in() {
    store->entries[tw::secrets::user_name(game.data_dir())] = {net.site().session, "label"};
  }

  tw::Syncer make() {
    return tw::test::make_syncer(game, store, [this] { return wall; });
  }

  // state.json as the last pass left it.
  tw::State saved() const { return tw::test::saved_state(game.data_dir()); }
  tw::UploadRecord saved_upload(const std::string& id) const {
    const auto uploads = saved().uploads;
    const auto it = uploads.find(id);
    EXPECT_NE(it, uploads.end()) << id;
    return it == uploads.end() ? tw::UploadRecord{} : it->second;
  }

  // Signs in through the device flow, approved at once, as the worker loop
  // polls it.
  void sign_in_through_device(tw::Syncer& engine, int64_t now) {
    net.set_device({.initial = GrantState::Approved});
    ASSERT_TRUE(engine.start_sign_in());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!engine.poll_sign_in(now)) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the sign-in never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void write_scans(const std::string& account, const std::vector<ScanSpec>& scans,
                   std::optional<int64_t> written = kNow - 100) {
    game.write_saved_variables(install, account, tw::test::export_lua(written, "2.4.1", scans));
  }

  // Two prices: EU-Kazzak-Horde and US-Area52-Alliance, listed in markets.json.
  // A first check at kNow stores both markets of serve_prices, then the index
  // lists three newer ones, the second at `second_path` (not served here).
  // Returns the index ETag of the first check.
  std::optional<std::string> newer_index_after_a_check(tw::Syncer& engine,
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
  tw::Syncer engine_with_prices() {
    sign_in();
    serve_prices();
    auto engine = make();
    engine.run_pass(kNow, false);
    return engine;
  }

  // The files a pass writes: state.json and the data addon's two.
  std::vector<std::filesystem::path> saved_files() const {
    const auto folder = install / "Interface" / "AddOns" / "Tallowmarch_Data";
    return {tw::state_path(game.data_dir()), folder / "Data.lua", folder / "Tallowmarch_Data.toc"};
  }

  size_t price_requests() const { return net.requests_to("/v1/prices/markets.json").size(); }
  size_t token_requests() const { return net.requests_to("/api/auth/token").size(); }
};

// Replaces the file's bytes with `text`, padded with blank lines to the old
// length, and puts its time stamp back: a reader that goes by the stamp sees
// no change.
void rewrite_keeping_stamp(const std::filesystem::path& file, std::string text) {
  const auto size = std::filesystem::file_size(file);
  const auto before = tw::test::file_identity(file);
  ASSERT_TRUE(before);
  ASSERT_LE(text.size(), size);
  text.resize(size, '\n');
  tw::test::write_file(file, text);
  ASSERT_TRUE(tw::test::set_write_time(file, before->modified));
}

std::optional<tw::MarketInfo> market(const tw::Status& status, std::string_view key) {
  const auto it = std::ranges::find(status.markets, key, &tw::MarketInfo::key);
  if (it == status.markets.end()) return std::nullopt;
  return *it;
}

// What a reader of a file can tell about it: whether it is the same file,
// written at the same time, with the same bytes.
struct FileSeen {
  tw::test::FileIdentity identity;
  std::string bytes;

  friend bool operator==(const FileSeen&, const FileSeen&) = default;
};

FileSeen seen(const std::filesystem::path& file) {
  const auto identity = tw::test::file_identity(file);
  EXPECT_TRUE(identity) << file;
  return {identity.value_or(tw::test::FileIdentity{}), tw::test::read_file(file)};
}

// What a player may do to a file between two passes.
struct HandEdit {
  const char* name;
  void (*apply)(const std::filesystem::path&);
};

const HandEdit kHandEdits[] = {
    {"deleted", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
    {"same size, other time",
     [](const std::filesystem::path& f) {
       const auto modified = std::filesystem::last_write_time(f);
       tw::test::write_file(f, std::string(std::filesystem::file_size(f), 'x'));
       std::filesystem::last_write_time(f, modified - std::chrono::hours(1));
     }},
    {"other size, same time",
     [](const std::filesystem::path& f) {
       const auto modified = std::filesystem::last_write_time(f);
       tw::test::write_file(f, tw::test::read_file(f) + "\n");
       std::filesystem::last_write_time(f, modified);
     }},
};

size_t activity_count(const tw::Status& status, std::string_view prefix) {
  return static_cast<size_t>(std::ranges::count_if(
      status.activity, [&](const tw::ActivityEntry& e) { return e.text.starts_with(prefix); }));
}

}  // namespace

TEST_F(Engine, TakesInFullScansAndUploadsThemInBothEncodings) {
  sign_in();
  auto other_kind = csv_scan("scan-other-kind", kNow - 50, kLinesA);
  other_kind.kind = "Full";
  const auto acc1_scans = [&](const std::string& first_id) {
    return std::vector<ScanSpec>{
        csv_scan(first_id, kNow - 50, kLinesA), other_kind,
        csv_scan("scan-bad-market", kNow - 50, kLinesA, "EU-Kazzak-horde")};
  };
  write_scans("ACC1", acc1_scans("scan-a"));
  auto b = deflate_scan("scan-b", kNow - 40, kLinesB);
  b.auctions = 99;
  write_scans("acc2", {b});

  auto engine = make();
  auto status = engine.run_pass(kNow, true);
  EXPECT_FALSE(status.error) << *status.error;
  ASSERT_EQ(status.installs.size(), 1u);
  EXPECT_EQ(status.installs[0].accounts, (std::vector<std::string>{"ACC1", "acc2"}));

  const auto uploads = saved().uploads;
  ASSERT_EQ(uploads.size(), 2u);
  const auto& rec_a = uploads.at("scan-a");
  EXPECT_EQ(rec_a.status, UploadStatus::Uploaded);
  EXPECT_EQ(rec_a.attempts, 1u);
  EXPECT_EQ(rec_a.at, kNow);
  EXPECT_FALSE(rec_a.note);
  ASSERT_EQ(rec_a.uuid.size(), 36u);
  EXPECT_EQ(rec_a.uuid[14], '4');  // a version-4 UUID
  const auto& rec_b = uploads.at("scan-b");
  EXPECT_EQ(rec_b.status, UploadStatus::Uploaded);
  EXPECT_EQ(rec_b.auctions, 99);
  EXPECT_NE(rec_a.uuid, rec_b.uuid);

  auto stored_a = net.scan(rec_a.uuid);
  ASSERT_TRUE(stored_a);
  EXPECT_EQ(stored_a->headers.market, "EU-Kazzak-Horde");
  EXPECT_EQ(stored_a->headers.auctions, 3u);
  EXPECT_EQ(stored_a->headers.addon_version, "2.4.1");
  EXPECT_EQ(stored_a->headers.game_version, "11.0.7");
  EXPECT_EQ(stored_a->headers.build, 58238);
  EXPECT_EQ(stored_a->headers.interface, 110007);
  EXPECT_EQ(stored_a->headers.finished_at, kNow - 50);
  EXPECT_EQ(stored_a->rows, kRowsA);
  auto stored_b = net.scan(rec_b.uuid);
  ASSERT_TRUE(stored_b);
  EXPECT_EQ(stored_b->headers.auctions, 2u);  // the decoded rows, not the addon's count
  EXPECT_EQ(stored_b->rows, (std::vector<Ksf1Row>{{1, 0, 1, 100, 100, 0}, {1, 0, 2, 300, 100, 0}}));
  ASSERT_EQ(status.activity.size(), 2u);
  EXPECT_EQ(status.activity[1].text, "Shared a EU-Kazzak-Horde scan (3 auctions)");
  EXPECT_EQ(status.activity[0].text, "Shared a US-Area52-Alliance scan (2 auctions)");

  // Nothing changed: the next pass reads no file (a new scan written under
  // the old stamp goes unseen) and sends nothing.
  rewrite_keeping_stamp(game.saved_variables(install, "ACC1"),
                        tw::test::export_lua(kNow - 100, "2.4.1", acc1_scans("scan-z")));
  net.clear_requests();
  status = engine.run_pass(kNow + 60, false);
  EXPECT_TRUE(net.requests_to("/v1/scans").empty());
  EXPECT_EQ(status.activity.size(), 2u);
  EXPECT_FALSE(saved().uploads.contains("scan-z"));
}

TEST_F(Engine, FailedUploadStopsTheBatch) {
  sign_in();
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA), csv_scan("s2", kNow, kLinesA)});
  net.set_reply(Endpoint::Scans, Canned{503, "busy"});
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  const auto r1 = saved_upload("s1");
  EXPECT_EQ(r1.status, UploadStatus::Pending);
  EXPECT_EQ(r1.attempts, 1u);
  EXPECT_EQ(r1.at, kNow);
  ASSERT_TRUE(r1.note);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(*status.error, "Couldn't upload a scan, will retry: " + *r1.note);
  EXPECT_EQ(saved_upload("s2").attempts, 0u);
  EXPECT_EQ(saved_upload("s2").at, kNow);
  EXPECT_EQ(net.requests_to("/v1/scans").size(), 1u);

  // s1 stays queued: once due it is sent again, s2 after it.
  net.clear_reply(Endpoint::Scans);
  engine.run_pass(kNow + 60, false);
  EXPECT_EQ(net.requests_to("/v1/scans").size(), 3u);
  EXPECT_EQ(saved_upload("s1").status, UploadStatus::Uploaded);
  EXPECT_EQ(saved_upload("s2").status, UploadStatus::Uploaded);
}

TEST_F(Engine, FailedUploadIsRetriedAfterGrowingDelays) {
  sign_in();
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA)});
  net.set_reply(Endpoint::Scans, Canned{503, "busy"});
  auto engine = make();
  const auto uploads = [&] { return net.requests_to("/v1/scans").size(); };
  engine.run_pass(kNow, false);
  ASSERT_EQ(uploads(), 1u);
  // Due again 60 s after the failure, then 120 s after the second.
  engine.run_pass(kNow + 59, false);
  EXPECT_EQ(uploads(), 1u);
  engine.run_pass(kNow + 60, false);
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(saved_upload("s1").attempts, 2u);
  engine.run_pass(kNow + 179, false);
  EXPECT_EQ(uploads(), 2u);

  net.clear_reply(Endpoint::Scans);
  auto status = engine.run_pass(kNow + 180, false);
  EXPECT_FALSE(status.error);
  const auto s1 = saved_upload("s1");
  EXPECT_EQ(s1.status, UploadStatus::Uploaded);
  EXPECT_EQ(s1.attempts, 3u);
  EXPECT_FALSE(s1.note);
}

TEST_F(Engine, UnauthorizedUploadDropsTheIngestTokenAndStops) {
  sign_in();
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA), csv_scan("s2", kNow, kLinesA)});
  net.set_reply(Endpoint::Scans, Canned{401, "no"});
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  EXPECT_FALSE(status.error);
  // The token was dropped: the price step had to fetch a new one.
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(net.requests_to("/v1/scans").size(), 1u);
  for (const auto& id : {"s1", "s2"}) {
    EXPECT_EQ(saved_upload(id).status, UploadStatus::Pending);
    EXPECT_EQ(saved_upload(id).attempts, 0u);
  }
}

TEST_F(Engine, RefusesOldUndecodableAndRejectedScans) {
  sign_in();
  auto broken = csv_scan("broken", kNow, kLinesA);
  broken.data = "key,count\n1,2\n";
  write_scans("ACC1",
              {csv_scan("old", kNow - 86'401, kLinesA), csv_scan("day", kNow - 86'400, kLinesA),
               broken, csv_scan("rejected", kNow, kLinesA)});
  auto engine = make();
  // The ingest service refuses the last one (the scans go in id order).
  net.set_reply(Endpoint::Scans, Canned{409, std::string(5000, 'x')});
  auto status = engine.run_pass(kNow, false);
  const auto uploads = saved().uploads;
  EXPECT_EQ(uploads.at("old").status, UploadStatus::Refused);
  EXPECT_EQ(uploads.at("old").note, "older than a day");
  EXPECT_EQ(uploads.at("broken").status, UploadStatus::Refused);
  EXPECT_EQ(uploads.at("broken").note, "scan broken: unexpected header key,count");
  EXPECT_EQ(uploads.at("day").status, UploadStatus::Refused);  // refused by the 409
  EXPECT_EQ(uploads.at("rejected").status, UploadStatus::Refused);
  ASSERT_TRUE(uploads.at("rejected").note);
  bool noted = false, warned = false;
  for (const auto& e : status.activity) {
    noted |= e.text.starts_with("The server didn't take a EU-Kazzak-Horde scan: ");
    warned |=
        e.text == "Couldn't read a EU-Kazzak-Horde scan: scan broken: unexpected header key,count";
  }
  EXPECT_TRUE(noted);
  EXPECT_TRUE(warned);

  // Nothing is left queued: a later pass, with the service taking scans
  // again, sends none of them.
  net.clear_reply(Endpoint::Scans);
  net.clear_requests();
  engine.run_pass(kNow + 3600, false);
  EXPECT_TRUE(net.requests_to("/v1/scans").empty());
}

TEST_F(Engine, VanishedScansAreRefusedOnceEveryFileReadCleanly) {
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA), csv_scan("s2", kNow, kLinesA)});
  {
    auto engine = make();  // signed out: both stay pending
    engine.run_pass(kNow, false);
  }
  // After a restart the game's file no longer holds s2, and a second
  // account's file does not read.
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA)});
  game.write_saved_variables(install, "ACC2", "TallowmarchExport = {");
  auto engine = make();
  wall = kNow + 5;
  engine.run_pass(kNow + 5, false);
  EXPECT_EQ(saved_upload("s2").status, UploadStatus::Pending);
  std::filesystem::remove(game.saved_variables(install, "ACC2"));
  wall = kNow + 6;
  engine.run_pass(kNow + 6, false);
  const auto s2 = saved_upload("s2");
  EXPECT_EQ(s2.status, UploadStatus::Refused);
  EXPECT_EQ(s2.note, "no longer in the game's saved variables");
  EXPECT_EQ(s2.at, kNow + 6);
  EXPECT_EQ(s2.attempts, 0u);
  EXPECT_EQ(saved_upload("s1").status, UploadStatus::Pending);
}

// A file whose read fails half-way (here a link to a process memory file,
// which reads with an I/O error) is logged and retried; the pass goes on.
TEST_F(Engine, FileThatFailsToReadIsLoggedAndTriedAgain) {
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA)});
  {
    auto engine = make();
    engine.run_pass(kNow, false);
  }
  write_scans("ACC1", {});  // s1 is gone, but the other file does not read
  const auto failing = game.saved_variables(install, "ACC2");
  std::filesystem::create_directories(failing.parent_path());
#if defined(_WIN32)
  // The game holds the file open and shares it with nobody.
  tw::test::write_file(failing, "TallowmarchExport = {}\n");
  const HANDLE held =
      ::CreateFileW(failing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string error = tw::platform::os_error_text(ERROR_SHARING_VIOLATION);
#else
  std::filesystem::create_symlink("/proc/self/mem", failing);
  const std::string error = "Input/output error";
#endif

  tw::test::LogCapture logs({"tallowmarch_core::sync"});
  auto engine = make();
  auto status = engine.run_pass(kNow + 5, false);
  EXPECT_FALSE(status.error);
  const std::string text = "warning tallowmarch_core::sync: " + failing.string() + ": " +
                           failing.string() + ": " + error;
  const auto logged = [&] {
    return std::ranges::count_if(logs.lines(),
                                 [&](const std::string& l) { return l.contains(text); });
  };
  EXPECT_EQ(logged(), 1) << logs.lines().size();
  EXPECT_EQ(saved_upload("s1").status, UploadStatus::Pending);  // no sweep yet
  // The next pass reads the file again, though its stamp is the same.
  engine.run_pass(kNow + 6, false);
  EXPECT_EQ(logged(), 2);
#if defined(_WIN32)
  ::CloseHandle(held);
#endif
}

TEST_F(Engine, ExportWithoutWrittenIsReadEveryPassAndNeverTakenIn) {
  sign_in();
  // Blank lines leave room for `written` under the same length.
  const auto file = game.write_saved_variables(
      install, "ACC1",
      tw::test::export_lua(std::nullopt, "2.4.1", {csv_scan("s1", kNow, kLinesA)}) +
          std::string(64, '\n'));
  auto engine = make();
  engine.run_pass(kNow, false);
  EXPECT_TRUE(saved().uploads.empty());
  // Read again by the next pass: the addon's next write is taken in even
  // when it leaves the stamp as it was.
  rewrite_keeping_stamp(file,
                        tw::test::export_lua(kNow - 100, "2.4.1", {csv_scan("s1", kNow, kLinesA)}));
  engine.run_pass(kNow + 1, false);
  EXPECT_TRUE(saved().uploads.contains("s1"));
}

TEST_F(Engine, SharingOffSkipsScansAndSendsNothing) {
  sign_in();
  auto engine = make();
  engine.set_share(false);
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA)});
  engine.run_pass(kNow, false);
  EXPECT_EQ(saved_upload("s1").status, UploadStatus::Skipped);
  engine.set_share(true);
  engine.run_pass(kNow + 1, true);
  EXPECT_EQ(saved_upload("s1").status, UploadStatus::Skipped);
  EXPECT_TRUE(net.requests_to("/v1/scans").empty());
}

TEST_F(Engine, SharingBackOnLeavesSkippedScansSkipped) {
  write_scans("ACC1", {csv_scan("s1", kNow - 10, kLinesA), csv_scan("s2", kNow - 10, kLinesA)});
  auto engine = make();  // signed out: both are queued
  engine.run_pass(kNow, false);
  for (const auto& id : {"s1", "s2"}) EXPECT_EQ(saved_upload(id).status, UploadStatus::Pending);

  engine.set_share(false);
  engine.run_pass(kNow + 10, false);
  for (const auto& id : {"s1", "s2"}) {
    const auto r = saved_upload(id);
    EXPECT_EQ(r.status, UploadStatus::Skipped) << id;
    EXPECT_EQ(r.attempts, 0u) << id;
    EXPECT_EQ(r.at, kNow) << id;
  }

  engine.set_share(true);
  ASSERT_NO_FATAL_FAILURE(sign_in_through_device(engine, kNow + 20));
  auto status = engine.run_pass(kNow + 20, false);
  EXPECT_TRUE(status.signed_in);
  EXPECT_TRUE(status.share);
  EXPECT_TRUE(net.requests_to("/v1/scans").empty());
  EXPECT_TRUE(net.scan_ids().empty());
  for (const auto& id : {"s1", "s2"}) {
    const auto r = saved_upload(id);
    EXPECT_EQ(r.status, UploadStatus::Skipped) << id;
    EXPECT_EQ(r.attempts, 0u) << id;
    EXPECT_EQ(r.at, kNow) << id;
  }
}

TEST_F(Engine, SignedOutQueuesButDoesNotUpload) {
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA)});
  auto engine = make();
  auto status = engine.run_pass(kNow, true);
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(saved_upload("s1").status, UploadStatus::Pending);
  EXPECT_TRUE(net.requests().empty());
}

TEST_F(Engine, RecordsSurviveARestartAndAreQueuedAgain) {
  sign_in();
  net.set_reply(Endpoint::Scans, Canned{503, "down"});
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA)});
  {
    auto engine = make();
    engine.run_pass(kNow, false);
  }
  net.clear_reply(Endpoint::Scans);
  // What the next engine starts from.
  const auto uploads = saved().uploads;
  ASSERT_EQ(uploads.size(), 1u);
  const std::string uuid = uploads.at("s1").uuid;
  EXPECT_EQ(uploads.at("s1").attempts, 1u);
  auto engine = make();
  engine.run_pass(kNow + 60, false);
  EXPECT_EQ(saved_upload("s1").status, UploadStatus::Uploaded);
  EXPECT_TRUE(net.scan(uuid));
}

TEST_F(Engine, OldRecordsArePrunedAfterThirtyDays) {
  write_scans("ACC1", {csv_scan("s1", kNow, kLinesA)});
  auto engine = make();
  engine.run_pass(kNow, false);
  engine.run_pass(kNow + 2'591'999, false);
  EXPECT_EQ(saved().uploads.size(), 1u);
  engine.run_pass(kNow + 2'592'000, false);
  EXPECT_TRUE(saved().uploads.empty());
  EXPECT_EQ(tw::test::read_file(tw::state_path(game.data_dir())).find("s1"), std::string::npos);
}

// ---- prices and the data addon ----

TEST_F(Engine, DownloadsPricesAndWritesTheDataAddonThatTheGameLoads) {
  sign_in();
  serve_prices();
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(status.last_download, kNow);
  EXPECT_EQ(saved().markets.size(), 2u);
  ASSERT_EQ(status.markets.size(), 2u);
  EXPECT_EQ(status.markets[0], (tw::MarketInfo{"EU-Kazzak-Horde", kNow - 10, 2}));
  EXPECT_EQ(status.activity.back().text, "Downloaded new prices for 2 market(s)");

  const auto addons = install / "Interface" / "AddOns";
  const std::string installed_note = "Installed Tallowmarch_Data in " + addons.string();
  EXPECT_EQ(status.activity.front().text, installed_note);
  ASSERT_EQ(status.installs.size(), 1u);
  EXPECT_TRUE(status.installs[0].needs_restart);
  const auto data_lua = addons / "Tallowmarch_Data" / "Data.lua";
  EXPECT_EQ(tw::test::read_file(data_lua),
            "-- Written by the Tallowmarch app. Any change here is replaced on the next update.\n"
            "TallowmarchAppData = {\n"
            "  format = 1,\n"
            "  generated = 1749999990,\n"
            "  markets = {\n"
            "    [\"EU-Kazzak-Horde\"] = { t = 1749999990, rows = [[\n"
            "19019,50000,40000,3,0.12\n"
            "2589:-3,1200,,9,2\n"
            "]] },\n"
            "    [\"US-Area52-Alliance\"] = { t = 1749999985, rows = [[\n"
            "1,100,90,1,\n"
            "]] },\n"
            "  },\n"
            "}\n");
#if !defined(_WIN32)
  // (Windows has no modes.)
  struct stat st;
  ASSERT_EQ(::stat(data_lua.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  // The real interpreter reads what the price files said.
  const std::string dump = tw::test::run_lua(
      "dofile(ARG) for k, m in pairs(TallowmarchAppData.markets) do "
      "io.write(k, ' ', m.t, ' ', #m.rows, ';') end io.write(TallowmarchAppData.generated)",
      data_lua);
  EXPECT_NE(dump.find("EU-Kazzak-Horde 1749999990 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("US-Area52-Alliance 1749999985 "), std::string::npos) << dump;
  EXPECT_TRUE(dump.ends_with("1749999990")) << dump;

  // Nothing new: the files keep their inode and time stamps, and no restart
  // note comes again, though needs_restart stays.
  const auto before = std::filesystem::last_write_time(data_lua);
  status = engine.run_pass(kNow + 60, true);
  EXPECT_EQ(std::filesystem::last_write_time(data_lua), before);
  EXPECT_TRUE(status.installs[0].needs_restart);
  EXPECT_EQ(activity_count(status, installed_note), 1u);
}

TEST_F(Engine, PriceIntervalRetryDelayForceAndConditionalRequests) {
  sign_in();
  serve_prices();
  auto engine = make();
  engine.run_pass(kNow, false);
  ASSERT_EQ(price_requests(), 1u);
  const auto cached_etag = saved().markets_etag;
  ASSERT_TRUE(cached_etag);

  engine.run_pass(kNow + 599, false);
  EXPECT_EQ(price_requests(), 1u);
  auto status = engine.run_pass(kNow + 600, false);
  ASSERT_EQ(price_requests(), 2u);
  // Unchanged index: a 304 for the old ETag; only last_download moves.
  EXPECT_EQ(net.requests_to("/v1/prices/markets.json").back().header("If-None-Match"), cached_etag);
  EXPECT_EQ(status.last_download, kNow + 600);
  EXPECT_EQ(net.requests_to("/v1/prices/eu/kazzak-horde.json").size(), 1u);

  // A forced pass checks at once.
  engine.run_pass(kNow + 601, true);
  EXPECT_EQ(price_requests(), 3u);

  // A failure holds unforced checks back for 60 s.
  net.set_reply(Endpoint::Prices, Canned{503, "down"});
  status = engine.run_pass(kNow + 1300, false);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("Couldn't download prices: network: ")) << *status.error;
  EXPECT_EQ(status.last_download, kNow + 601);
  net.clear_reply(Endpoint::Prices);
  engine.run_pass(kNow + 1359, false);
  EXPECT_EQ(price_requests(), 4u);
  engine.run_pass(kNow + 1360, false);
  EXPECT_EQ(price_requests(), 5u);
}

TEST_F(Engine, UnauthorizedPriceRequestsEndTheCheckQuietly) {
  sign_in();
  serve_prices();
  net.set_reply(Endpoint::Prices, Canned{401, "expired"});
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  EXPECT_FALSE(status.error);
  EXPECT_FALSE(status.last_download);
  EXPECT_EQ(token_requests(), 1u);
  // Not held back: the next pass tries again with a fresh token.
  net.clear_reply(Endpoint::Prices);
  status = engine.run_pass(kNow + 1, false);
  EXPECT_EQ(status.last_download, kNow + 1);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(Engine, UnauthorizedPriceFileEndsTheCheckQuietlyAndKeepsEarlierMarkets) {
  sign_in();
  auto engine = make();
  const auto old_index_etag = newer_index_after_a_check(engine, "us/area52-alliance-2.json");
  ASSERT_EQ(token_requests(), 1u);

  // The second file answers 401.
  net.set_price_file("us/area52-alliance-2.json", market_file("US-Area52-Alliance", kNow, {}));
  net.set_price_reply("us/area52-alliance-2.json", Canned{401, "expired"});
  auto status = engine.run_pass(kNow + 600, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(status.last_download, kNow);
  ASSERT_EQ(net.requests_to("/v1/prices/us/area52-alliance-2.json").size(), 1u);
  EXPECT_TRUE(net.requests_to("/v1/prices/kr/azshara.json").empty());
  // The market stored before the 401 is kept; the one refused is as it was.
  EXPECT_EQ(market(status, "EU-Kazzak-Horde"), (tw::MarketInfo{"EU-Kazzak-Horde", kNow, 0}));
  EXPECT_EQ(market(status, "US-Area52-Alliance"),
            (tw::MarketInfo{"US-Area52-Alliance", kNow - 15, 1}));
  EXPECT_FALSE(market(status, "KR-Azshara-Horde"));
  const auto state = saved();
  ASSERT_TRUE(state.markets.contains("EU-Kazzak-Horde"));
  EXPECT_EQ(state.markets.at("EU-Kazzak-Horde").path, "eu/kazzak-horde-2.json");
  EXPECT_EQ(state.markets_etag, old_index_etag);

  // No retry delay: the very next pass checks again, with a new ingest
  // token and the old index ETag.
  net.clear_price_reply("us/area52-alliance-2.json");
  status = engine.run_pass(kNow + 601, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(net.requests_to("/v1/prices/markets.json").back().header("If-None-Match"),
            old_index_etag);
  EXPECT_EQ(status.last_download, kNow + 601);
  EXPECT_EQ(status.markets.size(), 3u);
}

TEST_F(Engine, FailingMiddleMarketKeepsEarlierOnesAndTheOldIndexEtag) {
  sign_in();
  auto engine = make();
  // The second file is missing.
  const auto old_index_etag = newer_index_after_a_check(engine, "us/missing.json");
  auto status = engine.run_pass(kNow + 600, false);
  ASSERT_TRUE(status.error);
  EXPECT_TRUE(status.error->starts_with("Couldn't download prices: ")) << *status.error;
  ASSERT_TRUE(market(status, "EU-Kazzak-Horde"));
  EXPECT_EQ(market(status, "EU-Kazzak-Horde")->generated, kNow);
  const auto state = saved();
  ASSERT_TRUE(state.markets.contains("EU-Kazzak-Horde"));
  EXPECT_EQ(state.markets.at("EU-Kazzak-Horde").path, "eu/kazzak-horde-2.json");
  EXPECT_TRUE(net.requests_to("/v1/prices/kr/azshara.json").empty());
  EXPECT_EQ(state.markets_etag, old_index_etag);
  EXPECT_EQ(status.last_download, kNow);
  // The cached ETag of a market goes along even when its path changed.
  EXPECT_TRUE(net.requests_to("/v1/prices/eu/kazzak-horde-2.json").back().header("If-None-Match"));

  engine.run_pass(kNow + 1200, false);
  EXPECT_EQ(net.requests_to("/v1/prices/markets.json").back().header("If-None-Match"),
            old_index_etag);
}

TEST_F(Engine, PriceFileNamingAnotherMarketFailsTheCheck) {
  sign_in();
  net.set_price_file("markets.json", index_file({{"EU-Kazzak-Horde", "eu/k.json", kNow}}));
  net.set_price_file("eu/k.json", market_file("EU-Draenor-Horde", kNow, {}));
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(*status.error,
            "Couldn't download prices: price data: eu/k.json holds EU-Draenor-Horde");
  EXPECT_TRUE(status.markets.empty());
  EXPECT_TRUE(saved().markets.empty());
}

TEST_F(Engine, UnlistedMarketsArePrunedAndTheDataAddonFollows) {
  sign_in();
  serve_prices();
  auto engine = make();
  engine.run_pass(kNow, false);
  net.set_price_file("markets.json",
                     index_file({{"US-Area52-Alliance", "us/area52-alliance.json", kNow - 10}}));
  auto status = engine.run_pass(kNow + 600, false);
  ASSERT_EQ(status.markets.size(), 1u);
  EXPECT_EQ(status.markets[0].key, "US-Area52-Alliance");
  const auto data_lua = install / "Interface" / "AddOns" / "Tallowmarch_Data" / "Data.lua";
  EXPECT_EQ(tw::test::read_file(data_lua).find("EU-Kazzak-Horde"), std::string::npos);

  // The last market goes: nothing more is written, the old file stays.
  net.set_price_file("markets.json", index_file({}));
  status = engine.run_pass(kNow + 1200, false);
  EXPECT_TRUE(status.markets.empty());
  EXPECT_TRUE(saved().markets.empty());
  EXPECT_NE(tw::test::read_file(data_lua).find("US-Area52-Alliance"), std::string::npos);
}

#if !defined(_WIN32)
// Linux only: making a link on Windows needs a privilege a test cannot count on.
TEST_F(Engine, DataAddonOnlyWhereTheAddonIsAndNeverThroughALink) {
  sign_in();
  serve_prices();
  const auto bare = game.make_install("_classic_", false);
  game.write_saved_variables(bare, "ACC1", tw::test::export_lua(kNow, "2.4.1", {}));
  const auto linked = game.make_install("_ptr_");
  const auto elsewhere = game.root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere,
                                            linked / "Interface" / "AddOns" / "Tallowmarch_Data");
  auto engine = make();
  auto status = engine.run_pass(kNow, false);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_FALSE(std::filesystem::exists(bare / "Interface" / "AddOns" / "Tallowmarch_Data"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(install / "Interface" / "AddOns" / "Tallowmarch_Data" /
                                      "Tallowmarch_Data.toc"));
}

#endif

TEST_F(Engine, SignedOutMakesNoRequestButStillWritesCachedPrices) {
  sign_in();
  serve_prices();
  {
    auto engine = make();
    engine.run_pass(kNow, false);
  }
  store->entries.clear();
  std::filesystem::remove_all(install / "Interface" / "AddOns" / "Tallowmarch_Data");
  net.clear_requests();
  auto engine = make();
  auto status = engine.run_pass(kNow + 5000, true);
  EXPECT_TRUE(net.requests().empty());
  EXPECT_TRUE(
      std::filesystem::exists(install / "Interface" / "AddOns" / "Tallowmarch_Data" / "Data.lua"));
  EXPECT_TRUE(status.installs[0].needs_restart);
}

// The worker thread with the real clock and inotify: the game writing its
// saved variables leads to one pass after the debounce, which shares the scan.
TEST_F(Engine, WorkerThreadSharesAScanTheGameWrites) {
  sign_in();
  game.write_saved_variables(install, "ACC1", tw::test::export_lua(kNow, "2.4.1", {}));
  auto [status_tx, status_rx] = tw::sync::channel<tw::Status>();
  auto [tx, rx] = tw::sync::channel<tw::Command>();
  auto engine = tw::test::make_syncer(game, store);
  std::thread worker([&, engine = std::move(engine), rx = std::move(rx)]() mutable {
    tw::sync::run(std::move(engine), tx, std::move(rx),
                  std::make_unique<tw::test::StatusRecorder>(status_tx));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto first = status_rx.recv_until(deadline);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->uploads.empty());
  // The folders are watched only after the first status goes out: the
  // status of a second pass shows that the first tick is over.
  tx.send(tw::Command{tw::Command::SyncNow{}});
  ASSERT_TRUE(status_rx.recv_until(deadline));

  // The game writes a new file beside the old one and moves it in place.
  const auto file = game.saved_variables(install, "ACC1");
  const int64_t now = tw::sync::unix_now();
  tw::test::write_file(file.parent_path() / "Tallowmarch.lua.new",
                       tw::test::export_lua(now, "2.4.1", {csv_scan("live", now, kLinesA)}));
  std::filesystem::rename(file.parent_path() / "Tallowmarch.lua.new", file);

  std::optional<tw::Status> shared;
  while (auto s = status_rx.recv_until(deadline)) {
    if (!s->uploads.empty() && s->uploads[0].status == UploadStatus::Uploaded) {
      shared = std::move(*s);
      break;
    }
  }
  tx.send(tw::Command{tw::Command::Quit{}});
  worker.join();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->uploads[0].id, "live");
  EXPECT_EQ(net.scan_ids().size(), 1u);
}

// Every pass ends in a save, but a pass that changes nothing writes no file:
// state.json and the data addon keep their inode, time stamps and bytes.
TEST_F(Engine, IdlePassWritesNoFileAndAChangedOneWritesState) {
  auto engine = engine_with_prices();
  const auto files = saved_files();
  std::vector<FileSeen> before;
  for (const auto& f : files) before.push_back(seen(f));

  for (const int64_t at : {kNow + 60, kNow + 120}) {
    net.clear_requests();
    const auto status = engine.run_pass(at, false);
    EXPECT_FALSE(status.error) << *status.error;
    EXPECT_TRUE(net.requests().empty());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(seen(files[i]), before[i]) << files[i];
  }

  // A check the index answers with 304 changes only the time of the last
  // download: state.json is written again, the data addon is not.
  auto status = engine.run_pass(kNow + 600, false);
  EXPECT_EQ(price_requests(), 1u);
  EXPECT_EQ(status.last_download, kNow + 600);
  EXPECT_EQ(saved().last_download, kNow + 600);
  EXPECT_NE(seen(files[0]).identity.file_id, before[0].identity.file_id);
  EXPECT_EQ(seen(files[1]), before[1]);

  // Commands between passes change the state the next save writes, also
  // where the old and new state compare equal: a path spelled anew.
  const auto spelled = [&](std::string_view sep) { return game.root() / fmt::format("a{}b", sep); };
  engine.add_path(spelled("//"));
  engine.run_pass(kNow + 660, false);
  ASSERT_EQ(saved().settings.paths, (std::vector{spelled("//")}));
  engine.remove_path(spelled("//"));
  engine.add_path(spelled("/"));
  engine.run_pass(kNow + 720, false);
  const auto paths = saved().settings.paths;
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].native(), spelled("/").native());
  engine.set_share(false);
  engine.run_pass(kNow + 780, false);
  EXPECT_FALSE(saved().settings.share);
}

// A file deleted or changed by hand between passes is written again at the
// next pass, whatever stamp the edit left, and is then left alone again.
TEST_F(Engine, FilesChangedByHandAreWrittenAgainAtTheNextPass) {
  auto engine = engine_with_prices();
  for (const auto& file : saved_files()) {
    const std::string bytes = tw::test::read_file(file);
    for (const auto& edit : kHandEdits) {
      SCOPED_TRACE(file.string() + ": " + edit.name);
      edit.apply(file);
      engine.run_pass(kNow + 60, false);
      ASSERT_TRUE(std::filesystem::exists(file));
      EXPECT_EQ(tw::test::read_file(file), bytes);
      const auto written = seen(file);
      engine.run_pass(kNow + 60, false);
      EXPECT_EQ(seen(file), written);
    }
  }
}
