// Checks of the fake network itself, through a real HTTP client over 127.0.0.1, so that the
// engine's tests can rely on what it answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zstd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakenet/fakenet.hpp"

namespace fn = tallowmarch::fakenet;
using nlohmann::json;

namespace {

// One id for every upload in this file, so a second post of the same body is recognised as a
// duplicate; it must also pass the ingest's UUID check, which refuses "scan-1".
constexpr const char* kScanId = "0b6f1c1e-8d0a-4c53-9a57-2f0c1d7e9b10";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A byte string from a literal, embedded zero bytes included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  // N - 1 drops only the literal's terminating zero, so embedded \x00 bytes stay in the string; a
  // const char* constructor would stop at the first one. bytes("KSF1\x00") is five bytes long.
  return std::string(text, N - 1);
}

std::string zstd(const std::string& raw) {
  // ZSTD_compressBound gives the worst-case size, so one-shot compression always fits; the string
  // is then cut down to the n bytes actually written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 12);
  // EXPECT rather than ASSERT, because gtest's ASSERT can only return from a void function.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Two rows, items 3 and 7, written by hand: item deltas 3 4, zigzag variants 0 (0) and 3 (-2),
// counts 1 2, buyouts 300 (0xAC 0x02) and 5, min bids 1 2, time left 2 3.
std::string two_rows_raw() {
  // Used raw for decode_ksf1_raw and compressed as the upload body; its two rows match the default
  // X-Auctions of "2".
  return bytes("KSF1\x02\x03\x04\x00\x03\x01\x02\xac\x02\x05\x01\x02\x02\x03");
}

// The count is a parameter so that a case can send "3" against the two-row body and get 400.
// X-Build "-5" is accepted and stored as -5, while "+5" is refused.
httplib::Headers upload_headers(const std::string& auctions = "2") {
  return {{"Authorization", "Bearer ingest-token"},
          {"X-Scan-Id", kScanId},
          {"X-Market", "US-Stormrage-Horde"},
          {"X-Finished-At", "1700000000"},
          {"X-Build", "-5"},
          {"X-Interface", "110002"},
          {"X-Game-Version", "11.0.2"},
          {"X-Addon-Version", "1.4.0"},
          {"X-Auctions", auctions}};
}

// The only media type the ingest takes; any other gets 415.
constexpr const char* kScanType = "application/vnd.tallowmarch.ksf1+zstd";

class FakeNetTest : public ::testing::Test {
 protected:
  fn::FakeNetwork net;
  // Members are built in declaration order, so net already listens when the client reads its port.
  httplib::Client client{"127.0.0.1", net.port()};

  // Posts form parameters, as the device flow does; the caller reads status and body from the
  // result.
  httplib::Result poll(const std::string& device_code) {
    return client.Post("/api/auth/device/token", httplib::Params{{"grant_type", kDeviceGrant},
                                                                 {"device_code", device_code},
                                                                 {"client_id", "tallowmarch-app"}});
  }

  json start_device_flow() {
    auto res =
        client.Post("/api/auth/device/code", httplib::Params{{"client_id", "tallowmarch-app"}});
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  }
};

TEST_F(FakeNetTest, RecordsEveryRequestWithLowerCasedHeaders) {
  // The query is sent out of order, to show that the recorder lists parameters sorted by name.
  client.Post("/elsewhere?b=2&a=1", httplib::Headers{{"X-Custom-Thing", "v"}}, "payload",
              "text/plain");
  auto requests = net.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/elsewhere");
  EXPECT_EQ(req.query, "a=1&b=2");
  EXPECT_EQ(req.body, "payload");
  EXPECT_EQ(req.headers.count("x-custom-thing"), 1u);
  // Stored names are lower-cased, but header() finds them whatever case it is given.
  EXPECT_EQ(req.header("X-Custom-Thing"), "v");
  for (const auto& [name, value] : req.headers) {
    EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << name;
  }
  // The server's own socket bookkeeping is not something the client sent.
  EXPECT_FALSE(req.header("remote_addr"));
  net.clear_requests();
  // clear_requests empties the log, so later counts start from zero.
  EXPECT_EQ(net.request_count(), 0u);

  // Requests on one kept-alive connection share the client port.
  client.set_keep_alive(true);
  for (int i = 0; i < 7; ++i) client.Get("/again");
  EXPECT_TRUE(net.wait_for_requests("/again", 7, std::chrono::seconds(5)));
  // Only seven were sent, so waiting for eight must give up after its 1 ms rather than block.
  EXPECT_FALSE(net.wait_for_requests("/again", 8, std::chrono::milliseconds(1)));
  auto again = net.requests_to("/again");
  EXPECT_GT(again.front().client_port, 0);
  // The same nonzero client port on the first and last request shows one connection was reused for
  // all seven.
  EXPECT_EQ(again.front().client_port, again.back().client_port);
}

TEST(Ksf1Decoder, ReadsHandWrittenBody) {
  // decode_ksf1 takes the zstd frame; decode_ksf1_raw, used below, takes the uncompressed bytes.
  auto rows = fn::decode_ksf1(zstd(two_rows_raw()));
  ASSERT_TRUE(rows) << rows.error();
  // Fields in the order of the comment on two_rows_raw: item, variant, count, buyout, min bid,
  // time left.
  const std::vector<fn::Ksf1Row> expected{{3, 0, 1, 300, 1, 2}, {7, -2, 2, 5, 2, 3}};
  EXPECT_EQ(*rows, expected);
  // The two extremes of zigzag: 4294967295 is INT32_MIN, 4294967294 is INT32_MAX.
  auto extremes = fn::decode_ksf1_raw(bytes(
      "KSF1\x02\x05\x00\xff\xff\xff\xff\x0f\xfe\xff\xff\xff\x0f\x01\x01\x00\x00\x00\x00\x00\x00"));
  ASSERT_TRUE(extremes) << extremes.error();
  EXPECT_EQ((*extremes)[0].variant, INT32_MIN);
  EXPECT_EQ((*extremes)[1].variant, INT32_MAX);
}

TEST(Ksf1Decoder, RefusesMalformedBodies) {
  const std::string good = two_rows_raw();
  struct Case {
    std::string raw;
    const char* error;  // part of the expected error text
  };
  // Each case pairs a body with a fragment of the error it must produce. The first three are built
  // from the good body: a wrong tag, one extra zero byte, and the last byte cut off.
  const std::vector<Case> cases{
      {"KSF2" + good.substr(4), "no KSF1 tag"},
      {good + '\x00', "bytes after the last column"},
      {good.substr(0, good.size() - 1), "truncated time-left"},
      {bytes("KSF1\x80\x00"), "non-minimal LEB128 in row count"},
      {bytes("KSF1\x02\x03\x00\x00\x00\x01\x01\x09\x05\x01\x01\x00\x00"), "out of order at row 1"},
      {bytes("KSF1\x02\xff\xff\xff\xff\x0f\x01\x00\x00\x01\x01\x01\x01\x01\x01\x00\x00"),
       "item beyond 32 bits"},
      {bytes("KSF1\x01\x00\x00\x80\x80\x80\x80\x10\x00\x00\x00"), "count out of range"},
  };
  for (const auto& c : cases) {
    auto result = fn::decode_ksf1_raw(c.raw);
    ASSERT_FALSE(result) << c.error;
    // Matching only a fragment lets the decoder add detail around it.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
  // An uncompressed body is refused by the compressed entry point.
  EXPECT_FALSE(fn::decode_ksf1(good)) << "not compressed";
  // A single byte after a valid frame is enough to refuse it.
  EXPECT_FALSE(fn::decode_ksf1(zstd(good) + "x")) << "data after the frame";
  // Zero rows is a valid scan, not an error.
  EXPECT_TRUE(fn::decode_ksf1_raw(bytes("KSF1\x00"))) << "empty scan";
}

TEST_F(FakeNetTest, IngestAcceptsStoresAndRecognisesDuplicates) {
  const std::string body = zstd(two_rows_raw());
  auto first = client.Post("/v1/scans", upload_headers(), body, kScanType);
  ASSERT_TRUE(first);
  // 202 for a new scan, then 200 when the same one is posted again.
  EXPECT_EQ(first->status, 202) << first->body;
  auto again = client.Post("/v1/scans", upload_headers(), body, kScanType);
  EXPECT_EQ(again->status, 200);

  auto stored = net.scan(kScanId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rows.size(), 2u);
  EXPECT_EQ(stored->headers.build, -5);
  EXPECT_EQ(stored->headers.game_version, "11.0.2");
  // Both posts are counted, while scan_ids lists the id only once.
  EXPECT_EQ(stored->uploads, 2);
  EXPECT_EQ(net.scan_ids(), std::vector<std::string>{kScanId});
}

TEST_F(FakeNetTest, IngestRefusesBadUploads) {
  const std::string body = zstd(two_rows_raw());
  // Replaces one header; an empty value leaves it out, which the "missing header" case uses.
  auto with = [](std::string name, std::string value) {
    auto headers = upload_headers();
    headers.erase(name);
    if (!value.empty()) headers.emplace(name, value);
    return headers;
  };
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
  };
  // Each case changes one thing from a valid upload.
  const std::vector<Case> cases{
      {"wrong bearer", with("Authorization", "Bearer nope"), body, kScanType, 401},
      {"wrong media type", upload_headers(), body, "application/octet-stream", 415},
      {"undecodable body", upload_headers(), two_rows_raw(), kScanType, 400},
      {"auction count differs", upload_headers("3"), body, kScanType, 400},
      {"scan id not a UUID", with("X-Scan-Id", "scan-1"), body, kScanType, 400},
      {"bad market", with("X-Market", "us-Stormrage-Horde"), body, kScanType, 400},
      {"plus sign", with("X-Build", "+5"), body, kScanType, 400},
      {"leading zero", with("X-Interface", "0110002"), body, kScanType, 400},
      {"missing header", with("X-Addon-Version", ""), body, kScanType, 400},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/v1/scans", c.headers, c.body, c.type.c_str());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  // No refused upload leaves a stored scan behind.
  EXPECT_TRUE(net.scan_ids().empty());

  // A canned reply overrides the ingest's own checks, and its 500-byte body comes back whole.
  net.set_reply(fn::Endpoint::Scans, {409, std::string(500, 'x')});
  auto refused = client.Post("/v1/scans", upload_headers(), body, kScanType);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body.size(), 500u);
  // Extra headers in a canned reply, such as Retry-After, reach the client.
  net.set_reply(fn::Endpoint::Scans, {429, "busy", "text/plain", {{"Retry-After", "30"}}});
  EXPECT_EQ(
      client.Post("/v1/scans", upload_headers(), body, kScanType)->get_header_value("Retry-After"),
      "30");
}

TEST_F(FakeNetTest, PriceFilesCarryETagsAndAnswer304) {
  net.set_price_file("markets.json", R"({"format":1})");
  const httplib::Headers auth{{"Authorization", "Bearer ingest-token"}};
  auto res = client.Get("/v1/prices/markets.json", auth);
  ASSERT_EQ(res->status, 200);
  const std::string etag = res->get_header_value("ETag");
  // With no ETag given, the served ETag is etag_for of the body, in double quotes.
  EXPECT_EQ(etag, fn::etag_for(R"({"format":1})"));
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"');

  struct Case {
    std::string if_none_match;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"\"other\"", 200}}) {
    auto headers = auth;
    headers.emplace("If-None-Match", c.if_none_match);
    auto conditional = client.Get("/v1/prices/markets.json", headers);
    EXPECT_EQ(conditional->status, c.status) << c.if_none_match;
  }

  // An ETag passed explicitly is served byte for byte instead of etag_for's.
  net.set_price_file("odd.json", "{}", "\"caf\xc3\xa9\"");
  EXPECT_EQ(client.Get("/v1/prices/odd.json", auth)->get_header_value("ETag"), "\"caf\xc3\xa9\"");
  // Without the ingest bearer even an existing file is 401; with it, an unknown file is 404.
  EXPECT_EQ(client.Get("/v1/prices/markets.json")->status, 401);
  EXPECT_EQ(client.Get("/v1/prices/missing.json", auth)->status, 404);

  // A reply canned for one file leaves the others served.
  net.set_price_reply("odd.json", {401, "expired"});
  EXPECT_EQ(client.Get("/v1/prices/odd.json", auth)->status, 401);
  EXPECT_EQ(client.Get("/v1/prices/markets.json", auth)->status, 200);
  net.clear_price_reply("odd.json");
  EXPECT_EQ(client.Get("/v1/prices/odd.json", auth)->status, 200);
}

TEST_F(FakeNetTest, SiteChecksTheSessionBearer) {
  const httplib::Headers good{{"Authorization", "Bearer site-session-token"}};
  const httplib::Headers bad{{"Authorization", "Bearer stale"}};
  // The session bearer is exchanged here for the ingest token that uploads and price files need.
  auto token = client.Get("/api/auth/token", good);
  EXPECT_EQ(json::parse(token->body).at("token"), "ingest-token");
  EXPECT_EQ(json::parse(client.Get("/api/auth/get-session", good)->body)["user"]["name"], "Aldric");
  EXPECT_EQ(client.Get("/api/auth/token", bad)->status, 401);
  EXPECT_EQ(client.Get("/api/auth/get-session", bad)->status, 401);
  EXPECT_EQ(client.Post("/api/auth/sign-out", bad, "", "text/plain")->status, 401);
  EXPECT_EQ(client.Post("/api/auth/sign-out", good, "", "text/plain")->status, 200);

  // With no user name, get-session answers the JSON literal null even for a valid session.
  net.set_site({.session = "site-session-token", .user_name = std::nullopt});
  EXPECT_EQ(client.Get("/api/auth/get-session", good)->body, "null");
}

TEST_F(FakeNetTest, DeviceFlowPendsSlowsDownThenHandsOutTheTokenOnce) {
  // The first poll then answers slow_down; the interval of 0 lets the test poll again without
  // waiting.
  net.slow_down(1);
  const json code = start_device_flow();
  EXPECT_EQ(code.at("interval"), 0);
  EXPECT_EQ(code.at("verification_uri_complete"),
            code.at("verification_uri").get<std::string>() +
                "?user_code=" + code.at("user_code").get<std::string>());
  const std::string device_code = code.at("device_code");

  auto error_of = [](const httplib::Result& res) {
    EXPECT_EQ(res->status, 400);
    return json::parse(res->body).at("error").get<std::string>();
  };
  // slow_down first, then authorization_pending until the test approves.
  EXPECT_EQ(error_of(poll(device_code)), "slow_down");
  EXPECT_EQ(error_of(poll(device_code)), "authorization_pending");
  net.approve();
  auto granted = poll(device_code);
  ASSERT_EQ(granted->status, 200);
  EXPECT_EQ(json::parse(granted->body).at("access_token"), "site-session-token");
  EXPECT_EQ(json::parse(granted->body).at("token_type"), "Bearer");
  // The token is handed out only once; polling again after that is invalid_grant.
  EXPECT_EQ(error_of(poll(device_code)), "invalid_grant");
  // Three polls are counted: the invalid_grant poll after the token was handed out is not.
  EXPECT_EQ(net.grants().at(0).polls, 3);
}

TEST_F(FakeNetTest, DeviceFlowEndings) {
  const std::string denied = start_device_flow().at("device_code");
  const std::string expired = start_device_flow().at("device_code");
  const json third = start_device_flow();
  // The first flow is given the user code ABCD-0001, so this denies the first grant.
  ASSERT_TRUE(net.deny("ABCD-0001"));
  net.expire();  // every grant, the denied one included
  ASSERT_TRUE(net.deny(third.at("user_code").get<std::string>()));
  // An expiry that comes after a denial wins, while the third grant, denied after the expiry,
  // reports access_denied: the latest change decides.
  EXPECT_EQ(json::parse(poll(denied)->body).at("error"), "expired_token");
  EXPECT_EQ(json::parse(poll(expired)->body).at("error"), "expired_token");
  EXPECT_EQ(json::parse(poll(third.at("device_code"))->body).at("error"), "access_denied");

  // A grant past its expires_in expires on its own.
  fn::DeviceSettings short_lived;
  short_lived.expires_in = 0;
  // A lifetime of zero with a Pending start means the first poll already finds the grant expired.
  short_lived.initial = fn::GrantState::Pending;
  net.set_device(short_lived);
  EXPECT_EQ(json::parse(poll(start_device_flow().at("device_code"))->body).at("error"),
            "expired_token");

  // An unknown client_id is refused with 401 before any grant is made.
  auto wrong_client = client.Post("/api/auth/device/code", httplib::Params{{"client_id", "other"}});
  EXPECT_EQ(wrong_client->status, 401);
  auto wrong_grant =
      client.Post("/api/auth/device/token",
                  httplib::Params{{"grant_type", "password"}, {"client_id", "tallowmarch-app"}});
  EXPECT_EQ(json::parse(wrong_grant->body).at("error"), "unsupported_grant_type");

  // html_page puts the given text before the doctype, so the body can be checked to start with it.
  net.set_reply(fn::Endpoint::DeviceCode, fn::html_page(404, "\n  "));
  auto page =
      client.Post("/api/auth/device/code", httplib::Params{{"client_id", "tallowmarch-app"}});
  EXPECT_EQ(page->status, 404);
  EXPECT_TRUE(page->body.starts_with("\n  <!DOCTYPE html>"));
}

TEST(FakeNetLifetime, AReaderThatPausesGetsTheWholeBody) {
  // A client on a busy machine (under Wine, tens of seconds for a body of
  // megabytes) leaves the server's writes waiting; the reply must still come
  // whole. The pause outlasts the HTTP library's default write timeout, which
  // gives up a send after five seconds, and on Linux once more after five more
  // without room in the socket.
  fn::FakeNetwork net;
  // 16 MiB is more than the socket buffers hold, so the server's writes block while the reader
  // pauses.
  const std::string body(16 << 20, ' ');
  net.set_reply(fn::Endpoint::Token, {200, body, "application/json"});
  httplib::Client client("127.0.0.1", net.port());
  // A one-minute read timeout keeps the client waiting through the pause.
  client.set_read_timeout(std::chrono::minutes(1));
  std::size_t received = 0;
  auto res = client.Get("/api/auth/token", {{"Authorization", "Bearer site-session-token"}},
                        [&](const char*, std::size_t n) {
                          // The pause happens only before the first chunk; at 11 s it outlasts
                          // both five-second write timeouts.
                          if (received == 0) std::this_thread::sleep_for(std::chrono::seconds(11));
                          received += n;
                          return true;
                        });
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, body.size());
}

TEST(FakeNetLifetime, StoppingCutsShortASlowReply) {
  auto net = std::make_unique<fn::FakeNetwork>();
  net->set_delay(fn::Endpoint::Token, std::chrono::minutes(10));
  httplib::Client client("127.0.0.1", net->port());
  client.set_read_timeout(std::chrono::milliseconds(100));
  // The 100 ms read timeout makes the client give up while the server is still in its delay.
  EXPECT_FALSE(client.Get("/api/auth/token"));
  // Confirms the request reached the server, so the reset below has a delayed reply to cut short.
  EXPECT_TRUE(net->wait_for_requests("/api/auth/token", 1, std::chrono::seconds(10)));
  net.reset();  // must return well before the ten minutes run out
}

}  // namespace
