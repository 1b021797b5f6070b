#include "bridge/status_json.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tallowmarch::app {
namespace {

constexpr const char* kEmpty =
    R"({"share":true,"auto_update":true,"staging":false,"dev_tools":false,"paths":[],)"
    R"("installs":[],"uploads":[],"markets":[],"last_download":null,"activity":[],)"
    R"("error":null,"account":null,"signed_in":false,"signing_in":null})";

Status full_status() {
  Status s;
  s.share = false;
  s.auto_update = false;
  s.staging = true;
  s.dev_tools = true;
  s.paths = {"/games/wow", "/mnt/Spiel ß"};
  s.installs = {{"/games/wow/_retail_", "retail", true, {"ACCOUNT1", "B"}, false},
                {"/games/wow/_classic_", "classic", false, {}, true}};
  s.uploads = {{"scan-1", "eu-retail", -5, 1200, UploadStatus::Uploaded, 1700000000, std::nullopt},
               {"scan-2", "us-classic", std::numeric_limits<int64_t>::min(), 0,
                UploadStatus::Refused, std::numeric_limits<int64_t>::max(), "too old"}};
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
  escapes.account = "";
  escapes.activity = {{"", 0}};

  Status negative_download;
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

}  // namespace
}  // namespace tallowmarch::app
