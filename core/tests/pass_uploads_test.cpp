// The whole engine without a window, as it takes in the addon's scans and
// shares them: the pass fixture (support/pass_fixture.hpp) driven through
// Syncer::run_pass with chosen times.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include "pass_fixture.hpp"
#include "platform/error_text.hpp"
#include "sync/run.hpp"

namespace tw = tallowmarch;
using namespace tallowmarch::test;  // the pass fixture's scans, prices and file checks
using Engine = tw::test::PassFixture;
using tw::UploadStatus;
using tw::fakenet::Canned;
using tw::fakenet::Endpoint;
using tw::fakenet::Ksf1Row;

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
