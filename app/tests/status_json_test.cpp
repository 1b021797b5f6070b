/*
 * Tests status_to_json, which turns a Status into the JSON text the page reads, or into an error
 * string when a path cannot be written as Unicode. Byte-exact comparisons fix key order, string
 * escaping, integer extremes and nulls. Text that is not valid UTF-8 fails the write when it is in
 * a path and is replaced in other texts. A golden file, compared with the program's output or
 * rewritten from it on request, keeps the page's fixtures in step with this format.
 */
#include "bridge/status_json.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tallowmarch::app {
namespace {

// The JSON of a default Status: share and auto_update start true, lists are empty and the optional
// fields are null.
constexpr const char* kEmpty =
    R"({"share":true,"auto_update":true,"staging":false,"dev_tools":false,"paths":[],)"
    R"("installs":[],"uploads":[],"markets":[],"last_download":null,"activity":[],)"
    R"("error":null,"account":null,"signed_in":false,"signing_in":null})";

// Every field moved off its default. The int64 extremes and the uint64 maximum check that numbers
// are written in full, not rounded through a double.
Status full_status() {
  Status s;
  s.share = false;
  s.auto_update = false;
  s.staging = true;
  s.dev_tools = true;
  s.paths = {"/games/wow", "/mnt/Spiel ß"};
  // Install fields in order: path, flavor, addon, accounts, needs_restart.
  s.installs = {{"/games/wow/_retail_", "retail", true, {"ACCOUNT1", "B"}, false},
                {"/games/wow/_classic_", "classic", false, {}, true}};
  // Upload fields in order: id, market, time, auctions, status, at, note.
  s.uploads = {{"scan-1", "eu-retail", -5, 1200, UploadStatus::Uploaded, 1700000000, std::nullopt},
               {"scan-2", "us-classic", std::numeric_limits<int64_t>::min(), 0,
                UploadStatus::Refused, std::numeric_limits<int64_t>::max(), "too old"}};
  // Market fields in order: key, generated, items.
  s.markets = {{"eu-retail", 1700000100, std::numeric_limits<uint64_t>::max()}};
  s.last_download = 1700000200;
  s.activity = {{"Uploaded scan-1", 1700000001}};
  s.error = "disk full";
  s.account = "player#1234";
  s.signed_in = true;
  s.signing_in = SigningIn{"ABCD-EFGH", "https://example.net/device"};
  return s;
}

struct Case {
  const char* name;
  Status status;
  std::string json;
};

TEST(StatusJson, WritesExactBytes) {
  Status escapes;
  escapes.error =
      std::string("q\"b\\s/n\nt\tr\rf\fb\b\x01\x1f\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") +
      std::string(1, '\0') + "end";
  // An empty account is written as "", not null.
  escapes.account = "";
  escapes.activity = {{"", 0}};

  Status negative_download;
  // The expected text replaces the first "null" in kEmpty, which is last_download's because no
  // earlier field is null.
  negative_download.last_download = -1;

  const Case cases[] = {
      {"empty", Status{}, kEmpty},
      {"full", full_status(),
       R"({"share":false,"auto_update":false,"staging":true,"dev_tools":true,)"
       R"("paths":["/games/wow","/mnt/Spiel ß"],)"
       R"("installs":[{"path":"/games/wow/_retail_","flavor":"retail","addon":true,)"
       R"("accounts":["ACCOUNT1","B"],"needs_restart":false},)"
       R"({"path":"/games/wow/_classic_","flavor":"classic","addon":false,"accounts":[],)"
       R"("needs_restart":true}],)"
       R"("uploads":[{"id":"scan-1","market":"eu-retail","time":-5,"auctions":1200,)"
       R"("status":"uploaded","at":1700000000,"note":null},)"
       R"({"id":"scan-2","market":"us-classic","time":-9223372036854775808,"auctions":0,)"
       R"("status":"refused","at":9223372036854775807,"note":"too old"}],)"
       R"("markets":[{"key":"eu-retail","generated":1700000100,"items":18446744073709551615}],)"
       R"("last_download":1700000200,"activity":[{"at":1700000001,"text":"Uploaded scan-1"}],)"
       R"("error":"disk full","account":"player#1234","signed_in":true,)"
       R"("signing_in":{"code":"ABCD-EFGH","url":"https://example.net/device"}})"},
      {"escapes", escapes,
       std::string(R"({"share":true,"auto_update":true,"staging":false,"dev_tools":false,)") +
           R"("paths":[],"installs":[],"uploads":[],"markets":[],"last_download":null,)" +
           R"("activity":[{"at":0,"text":""}],)" +
           R"("error":"q\"b\\s/n\nt\tr\rf\fb\b\u0001\u001f)" + "\x7f \xc3\xa9\xe2\x82\xac" +
           "\xf0\x9f\x98\x80" + R"(\u0000end","account":"","signed_in":false,"signing_in":null})"},
      {"negative download", negative_download,
       std::string(kEmpty).replace(std::string(kEmpty).find("null"), 4, "-1")},
  };
  for (const auto& c : cases) {
    auto json = status_to_json(c.status);
    ASSERT_TRUE(json.has_value()) << c.name << ": " << json.error();
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

TEST(StatusJson, UploadStatusNames) {
  // Each UploadStatus is written as its lowercase name.
  const std::pair<UploadStatus, const char*> cases[] = {{UploadStatus::Pending, "pending"},
                                                        {UploadStatus::Uploaded, "uploaded"},
                                                        {UploadStatus::Duplicate, "duplicate"},
                                                        {UploadStatus::Refused, "refused"},
                                                        {UploadStatus::Skipped, "skipped"}};
  for (const auto& [status, name] : cases) {
    Status s;
    s.uploads = {{"i", "m", 0, 0, status, 0, std::nullopt}};
    auto json = status_to_json(s);
    ASSERT_TRUE(json.has_value());
    EXPECT_NE(json->find(std::string(R"("status":")") + name + "\""), std::string::npos) << name;
  }
}

TEST(StatusJson, PathThatIsNotUnicodeFailsTheWrite) {
  // Byte sequences that are not valid UTF-8. One such path among good ones fails the whole write,
  // whether it sits in paths or in an install.
  const std::string bad[] = {"/games/\xff", "/games/\xc3", "/over/\xc0\xaf",
                             "/surrogate/\xed\xa0\x80"};
  for (const auto& path : bad) {
    Status in_paths;
    in_paths.paths = {"/fine", path};
    auto json = status_to_json(in_paths);
    ASSERT_FALSE(json.has_value()) << path;
    EXPECT_TRUE(json.error().starts_with("path is not valid Unicode: ")) << json.error();

    Status in_installs;
    in_installs.installs = {{path, "retail", true, {}, false}};
    EXPECT_FALSE(status_to_json(in_installs).has_value()) << path;
  }
}

TEST(StatusJson, InvalidBytesInOtherTextsBecomeReplacementCharacters) {
  Status s;
  // Outside paths, an invalid byte is written as the UTF-8 encoding of the replacement character
  // (EF BF BD), and the write succeeds.
  s.account =
      "a\xff"
      "b";
  auto json = status_to_json(s);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find("\"account\":\"a\xef\xbf\xbd"
                       "b\""),
            std::string::npos)
      << *json;
}

// The Status of the golden file that the page's fixtures read: a player
// signed in who started another sign-in, with a warning, an install whose
// data addon is new, a scan in each state, with and without a note. Its
// times are those of 2026-12-16 12:00:00 UTC, the page's fixture clock.
Status golden_status() {
  constexpr int64_t kNow = 1797422400;
  constexpr int64_t kMinute = 60;
  constexpr int64_t kHour = 3600;
  constexpr int64_t kDay = 86400;
  Status s;
  s.paths = {"C:\\Games\\World of Warcraft", "D:\\Old games\\World of Warcraft"};
  s.installs = {
      {"C:\\Games\\World of Warcraft\\_retail_", "_retail_", true, {"PLAYER1", "PLAYER2"}, false},
      {"C:\\Program Files (x86)\\World of Warcraft\\_classic_", "_classic_", false, {}, true}};
  // Each upload's time is `ago` seconds before kNow, and its "at" is 20 seconds after that time.
  const auto upload = [&](const char* id, const char* market, int64_t ago, int64_t auctions,
                          UploadStatus status, std::optional<std::string> note = std::nullopt) {
    return UploadInfo{id, market, kNow - ago, auctions, status, kNow - ago + 20, std::move(note)};
  };
  // Listed newest first, one scan per UploadStatus at least, with some notes set.
  s.uploads = {
      upload("scan-09", "eu-retail", 40, 48213, UploadStatus::Pending,
             "Couldn't upload a scan, will retry: connection refused"),
      upload("scan-08", "eu-retail", 25 * kMinute, 47890, UploadStatus::Uploaded),
      upload("scan-07", "us-retail", 3 * kHour, 61022, UploadStatus::Duplicate),
      upload("scan-06", "eu-classic", 9 * kHour, 1204, UploadStatus::Refused,
             "scan is older than the last one"),
      upload("scan-05", "eu-retail", kDay + kHour, 45117, UploadStatus::Skipped),
      upload("scan-04", "eu-retail", 2 * kDay, 44980, UploadStatus::Pending, "kept for later"),
      upload("scan-03", "us-retail", 3 * kDay, 59874, UploadStatus::Uploaded),
      upload("scan-02", "eu-retail", 4 * kDay, 43002, UploadStatus::Duplicate),
      upload("scan-01", "eu-retail", 6 * kDay, 42531, UploadStatus::Uploaded),
  };
  s.markets = {{"eu-classic", kNow - 2 * kHour, 8412},
               {"eu-retail", kNow - 7 * kMinute, 1204377},
               {"us-retail", kNow - kDay - 5 * kHour, 998120}};
  s.last_download = kNow - 5 * kMinute;
  // Activity runs newest first, as the uploads do.
  s.activity = {
      {"Couldn't upload a scan, will retry: connection refused", kNow - 40},
      {"Downloaded new prices for 3 market(s)", kNow - 5 * kMinute},
      {"Shared a eu-retail scan (47890 auctions)", kNow - 25 * kMinute},
      {"Downloaded new prices for 1 market(s)", kNow - kHour},
      {"Shared a us-retail scan (61022 auctions)", kNow - 3 * kHour},
      {"The server didn't take a eu-classic scan: scan is older than the last one",
       kNow - 9 * kHour},
      {"Downloaded new prices for 2 market(s)", kNow - 20 * kHour},
      {"Signed in as Lysandre#2741", kNow - kDay - kHour},
      {"Downloaded new prices for 3 market(s)", kNow - 2 * kDay},
      {"Shared a us-retail scan (59874 auctions)", kNow - 3 * kDay},
      {"Signed out", kNow - 6 * kDay},
  };
  s.error = "Couldn't download prices: connection timed out";
  s.account = "Lysandre#2741";
  s.signed_in = true;
  s.signing_in = SigningIn{"ABCD-0001", "https://tallowmarch.example/device?code=ABCD-0001"};
  return s;
}

// The golden file is the program's JSON of `golden_status`, indented for
// reading; key order counts. With TALLOWMARCH_UPDATE_GOLDEN=1 the test
// writes the file anew from the program's JSON instead of comparing.
TEST(StatusJson, GoldenFileIsWhatTheProgramWrites) {
  auto written = status_to_json(golden_status());
  ASSERT_TRUE(written.has_value()) << written.error();
  // ordered_json keeps the program's key order through the indented dump and the compare.
  const auto program = nlohmann::ordered_json::parse(*written);
  const char* update = std::getenv("TALLOWMARCH_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    // Runs only when the variable is exactly "1". The test then goes on to compare against the
    // file it just wrote.
    std::ofstream(GOLDEN_STATUS, std::ios::binary) << program.dump(2) << '\n';
  }
  std::ifstream file(GOLDEN_STATUS, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << GOLDEN_STATUS;
  std::stringstream golden;
  golden << file.rdbuf();
  // Parsing without exceptions turns a malformed file into a discarded value and a clear failure.
  const auto expected = nlohmann::ordered_json::parse(golden.str(), nullptr, false);
  ASSERT_FALSE(expected.is_discarded()) << GOLDEN_STATUS << " is not JSON";
  // The file is dumped compact with non-ASCII left raw, so its indentation is irrelevant but keys,
  // order and values must match the program's bytes.
  EXPECT_EQ(*written, expected.dump(-1, ' ', false))
      << GOLDEN_STATUS << " differs from the program's Status JSON; if the change is meant, "
      << "run this test with TALLOWMARCH_UPDATE_GOLDEN=1 and change the page to match";
}

}  // namespace
}  // namespace tallowmarch::app
