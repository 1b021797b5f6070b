// The site and ingest client against the fake network over real HTTP on
// 127.0.0.1: reply mappings, limits, redirects and the shared connection pool.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "api/api.hpp"
#include "fakenet/fakenet.hpp"
#include "loopback.hpp"

#include <zstd.h>

namespace tw = tallowmarch;
using tw::Api;
using tw::FetchOutcome;
using tw::UploadOutcome;
using tw::fakenet::Canned;
using tw::fakenet::Endpoint;
using tw::fakenet::FakeNetwork;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

// A fresh FakeNetwork accepts these. The token call trades kSession for a token equal to kIngest,
// and uploads and price fetches succeed under kIngest, while other texts come back as stale or
// unauthorized.
constexpr std::string_view kSession = "site-session-token";
constexpr std::string_view kIngest = "ingest-token";
// Far beyond what any request here needs, a body of megabytes under Wine on a
// busy machine included (tens of seconds there): only a hang reaches them.
constexpr tw::http::Limits kTestLimits{120'000ms, 30'000ms};

// Site and ingest share the fake network's base URL; prices have their own.
Api api_for(const FakeNetwork& net, tw::http::Limits limits = kTestLimits) {
  return Api::create(net.base_url(), net.base_url(), net.prices_url(), limits);
}

// The kind is checked with a non-fatal EXPECT, so a wrong kind still returns the display text for
// the caller's message.
std::string network_display(const tw::CoreError& e) {
  EXPECT_EQ(e.kind(), tw::CoreError::Kind::Network);
  return e.display();
}

// One auction row, compressed: the smallest upload the ingest service takes.
std::vector<uint8_t> one_row_body() {
  // The length is given explicitly because the literal contains a zero byte that would otherwise
  // end the string.
  const std::string raw("KSF1\x01\x19\x00\x01\x64\x32\x02", 11);
  // The buffer is sized for the worst case, then shrunk to the compressed size that ZSTD_compress
  // returns.
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

// The fixed upload_id lets net.scan find the stored upload afterwards. The negative build and the
// other numbers are checked later as decimal header values.
tw::UploadMeta meta() {
  return {.upload_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
          .market = "US-Stormrage-Horde",
          .game_version = "1.15.2",
          .addon_version = "0.9.1",
          .finished_at = 1700000000,
          .build = -3,
          .interface = 11502,
          .auctions = 1};
}

}  // namespace

TEST(ApiCreate, AddressesDefaultsAndTrailingSlashes) {
  auto given = Api::create("http://a//", "http://b/", "http://c");
  EXPECT_EQ(given.site(), "http://a");
  EXPECT_EQ(given.ingest(), "http://b");
  EXPECT_EQ(given.prices(), "http://c");

  // A missing site or prices base falls back to the built-in hosts. The prices default lies under
  // /v1/prices on the ingest host.
  auto defaults = Api::create(std::nullopt, "http://mine", std::nullopt);
  EXPECT_EQ(defaults.site(), "https://" + std::string(tw::api::kSiteHost));
  EXPECT_EQ(defaults.prices(), "https://" + std::string(tw::api::kIngestHost) + "/v1/prices");

  // "" and "/" both normalize to an empty base.
  auto empty = Api::create("", "/", "");
  EXPECT_EQ(empty.site(), "");
  EXPECT_EQ(empty.ingest(), "");
#if defined(_WIN32)
  EXPECT_EQ(empty.user_agent(), "Tallowmarch/0.2.0-beta.1 (windows)");
#else
  EXPECT_EQ(empty.user_agent(), "Tallowmarch/0.2.0-beta.1 (linux)");
#endif
  // An empty base cannot form an address: every call fails without a reply.
  EXPECT_EQ(empty.token(kSession).error().kind(), tw::CoreError::Kind::Network);
  // upload_scan reports failure as an outcome kind, not as an error value.
  EXPECT_EQ(empty.upload_scan(kIngest, meta(), {}).kind, UploadOutcome::Kind::Failed);
}

// INT64_MIN is included because its magnitude does not fit in int64_t.
TEST(ApiHeaderInt, DecimalWithSign) {
  EXPECT_EQ(tw::api::header_int(-5), "-5");
  EXPECT_EQ(tw::api::header_int(0), "0");
  EXPECT_EQ(tw::api::header_int(1700000000), "1700000000");
  EXPECT_EQ(tw::api::header_int(INT64_MIN), "-9223372036854775808");
}

// net is declared before api, so it is built first; api_for reads its URLs.
class ApiTest : public ::testing::Test {
 protected:
  FakeNetwork net;
  Api api = api_for(net);
};

TEST_F(ApiTest, TokenReplies) {
  auto ok = api.token(kSession);
  ASSERT_TRUE(ok) << ok.error().display();
  // token yields a token for a live session, none for a stale one, and an error for anything else.
  EXPECT_EQ(*ok, std::optional<std::string>("ingest-token"));
  auto sent = net.requests_to("/api/auth/token").at(0);
  EXPECT_EQ(sent.header("user-agent"), api.user_agent());
  EXPECT_EQ(sent.header("authorization"), "Bearer site-session-token");

  auto stale = api.token("old-session");
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, std::nullopt);

  struct Case {
    Canned reply;
    std::string display_part;
  };
  // Replies are parsed strictly: a status other than success, a JSON value of the wrong type, a
  // duplicated field, a missing field and a body that is not JSON all become Network errors.
  for (const auto& c : std::vector<Case>{
           {{500, "boom"}, "network: token: HTTP 500"},
           {{200, "\"just text\"", "application/json"}, "struct Token"},
           {{200, "{\"token\":\"a\",\"token\":\"b\"}", "application/json"}, "duplicate field"},
           {{200, "{\"other\":1}", "application/json"}, "missing field `token`"},
           {{200, "not json"}, "network: "},
       }) {
    net.set_reply(Endpoint::Token, c.reply);
    auto r = api.token(kSession);
    ASSERT_FALSE(r) << c.reply.body;
    EXPECT_NE(network_display(r.error()).find(c.display_part), std::string::npos)
        << r.error().display();
  }
}

TEST_F(ApiTest, GetSessionReplies) {
  EXPECT_EQ(api.get_session(kSession).value(), std::optional<std::string>("Aldric"));

  // A known session whose user has no name gives none rather than an error.
  net.set_site({.session = std::string(kSession), .user_name = std::nullopt});
  EXPECT_EQ(api.get_session(kSession).value(), std::nullopt);

  auto unauthorized = api.get_session("old-session");
  ASSERT_FALSE(unauthorized);
  // For get-session a 401 is an error, whereas sign_out treats a 401 as success.
  EXPECT_EQ(network_display(unauthorized.error()), "network: get-session: HTTP 401");

  net.set_reply(Endpoint::GetSession, {200, "{\"user\":{\"id\":1}}", "application/json"});
  auto no_name = api.get_session(kSession);
  ASSERT_FALSE(no_name);
  // A user object without a name is a parse failure, not an empty result.
  EXPECT_NE(no_name.error().text().find("missing field `name`"), std::string::npos);
}

TEST_F(ApiTest, SignOutReplies) {
  EXPECT_TRUE(api.sign_out(kSession));
  EXPECT_TRUE(api.sign_out("old-session"));  // 401: the session is over anyway
  auto sent = net.requests_to("/api/auth/sign-out").at(0);
  EXPECT_EQ(sent.method, "POST");
  // Sign-out is a POST with an empty body and no Content-Type header.
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("content-type"), std::nullopt);
  EXPECT_EQ(sent.header("authorization"), "Bearer site-session-token");

  net.set_reply(Endpoint::SignOut, {503, "down"});
  auto failed = api.sign_out(kSession);
  ASSERT_FALSE(failed);
  EXPECT_EQ(network_display(failed.error()), "network: sign-out: HTTP 503");
}

TEST_F(ApiTest, ConditionalGetAndEtags) {
  const std::string url = net.prices_url() + "/markets.json";
  net.set_price_file("markets.json", "[1,2]", "\"v1\"");

  auto fetched = api.get_conditional(kIngest, url, std::nullopt);
  ASSERT_TRUE(fetched) << fetched.error().display();
  // The first fetch sends no If-None-Match header, and the ingest token authorizes price fetches
  // too.
  EXPECT_EQ(*fetched, FetchOutcome::Fetched("\"v1\"", "[1,2]"));
  auto plain = net.requests().back();
  EXPECT_EQ(plain.header("if-none-match"), std::nullopt);
  EXPECT_EQ(plain.header("authorization"), "Bearer ingest-token");

  // Sending back the etag the server gave yields NotModified.
  auto same = api.get_conditional(kIngest, url, "\"v1\"");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, FetchOutcome::NotModified());
  EXPECT_EQ(net.requests().back().header("if-none-match"), "\"v1\"");

  // A rejected token is a FetchOutcome value, not an error.
  EXPECT_EQ(api.get_conditional("wrong", url, std::nullopt).value(), FetchOutcome::Unauthorized());

  auto missing = api.get_conditional(kIngest, net.prices_url() + "/nope.json", std::nullopt);
  ASSERT_FALSE(missing);
  // A 404 is an error whose display names the full URL.
  EXPECT_EQ(network_display(missing.error()),
            "network: " + net.prices_url() + "/nope.json: HTTP 404");

  struct Case {
    std::string sent;
    std::optional<std::string> kept;
  };
  // The fetch succeeds in every case. A weak etag containing a tab is kept, an etag with a
  // non-ASCII byte or DEL comes back as none, and an empty etag stays empty.
  for (const auto& c : std::vector<Case>{{"W/\"a\tb\"", "W/\"a\tb\""},
                                         {"\"caf\xc3\xa9\"", std::nullopt},
                                         {"\"\x7f\"", std::nullopt},
                                         {"", ""}}) {
    net.set_price_file("odd.json", "{}", c.sent);
    auto r = api.get_conditional(kIngest, net.prices_url() + "/odd.json", std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kind, FetchOutcome::Kind::Fetched);
    EXPECT_EQ(r->etag, c.kept) << c.sent;
  }
}

TEST_F(ApiTest, MarketPathsThatLeaveThePricesBaseAreRefusedUnsent) {
  // Each path leaves the prices base by parent steps, as an absolute path or as a full URL. All
  // are refused with a Prices error before anything is sent, as the zero request count below
  // confirms.
  for (std::string_view path : {"../secrets", "a/../../b", "/etc/passwd", "http://evil/x"}) {
    auto r = api.get_market(kIngest, path, std::nullopt);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), tw::CoreError::Kind::Prices);
    EXPECT_EQ(r.error().text(), "bad market path \"" + std::string(path) + "\"");
  }
  EXPECT_EQ(net.request_count(), 0u);

  net.set_price_file("US-Stormrage-Horde/current.json", "{\"x\":1}");
  auto ok = api.get_market(kIngest, "US-Stormrage-Horde/current.json", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->body, "{\"x\":1}");
  EXPECT_EQ(ok->etag, tw::fakenet::etag_for("{\"x\":1}"));
}

TEST_F(ApiTest, UploadReachesTheIngestServiceWhole) {
  auto body = one_row_body();
  // The same upload id is Accepted once and a Duplicate after that; a wrong token is Unauthorized.
  EXPECT_EQ(api.upload_scan(kIngest, meta(), body), UploadOutcome::Accepted());
  EXPECT_EQ(api.upload_scan(kIngest, meta(), body), UploadOutcome::Duplicate());
  EXPECT_EQ(api.upload_scan("wrong", meta(), body), UploadOutcome::Unauthorized());

  auto stored = net.scan(meta().upload_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->headers.market, "US-Stormrage-Horde");
  EXPECT_EQ(stored->headers.build, -3);
  EXPECT_EQ(stored->headers.interface, 11502);
  EXPECT_EQ(stored->headers.finished_at, 1700000000);
  EXPECT_EQ(stored->headers.game_version, "1.15.2");
  EXPECT_EQ(stored->headers.addon_version, "0.9.1");
  // The fake network decompressed and parsed the body, so matching rows show it arrived unaltered.
  EXPECT_EQ(stored->rows, (std::vector<tw::fakenet::Ksf1Row>{{25, 0, 1, 100, 50, 2}}));

  auto sent = net.requests_to("/v1/scans").at(0);
  EXPECT_EQ(sent.header("content-type"), "application/vnd.tallowmarch.ksf1+zstd");
}

TEST_F(ApiTest, UploadStatusMapping) {
  // 300 'x' followed by 200 'y': the 409 case expects only the first 200 'x', so refusal text is
  // cut to 200 characters.
  const std::string long_body = std::string(300, 'x') + std::string(200, 'y');
  struct Case {
    Canned reply;
    UploadOutcome expected;
  };
  // 202 maps to Accepted, 200 to Duplicate and 401 to Unauthorized. 400, 403, 409, 413, 422 and
  // 429 are Refused with the body text. Every other status listed is Failed with the status alone,
  // and its body is dropped.
  for (const auto& c : std::vector<Case>{
           {{202, ""}, UploadOutcome::Accepted()},
           {{200, "{}"}, UploadOutcome::Duplicate()},
           {{401, ""}, UploadOutcome::Unauthorized()},
           {{400, "bad body"}, UploadOutcome::Refused("HTTP 400: bad body")},
           {{403, ""}, UploadOutcome::Refused("HTTP 403: ")},
           {{409, long_body}, UploadOutcome::Refused("HTTP 409: " + std::string(200, 'x'))},
           {{413, "too big"}, UploadOutcome::Refused("HTTP 413: too big")},
           {{422, "\xc3\xa9t\xc3\xa9"}, UploadOutcome::Refused("HTTP 422: \xc3\xa9t\xc3\xa9")},
           {{429, "slow"}, UploadOutcome::Refused("HTTP 429: slow")},
           {{402, "pay"}, UploadOutcome::Failed("HTTP 402")},
           {{404, "gone"}, UploadOutcome::Failed("HTTP 404")},
           {{500, ""}, UploadOutcome::Failed("HTTP 500")},
           {{503, "later"}, UploadOutcome::Failed("HTTP 503")},
       }) {
    net.set_reply(Endpoint::Scans, c.reply);
    EXPECT_EQ(api.upload_scan(kIngest, meta(), one_row_body()), c.expected) << c.reply.status;
  }
}

TEST_F(ApiTest, RefusalTextCountsCharactersNotBytes) {
  std::string accents;
  // 250 two-byte characters make 500 bytes. Cutting at 200 characters keeps 400 bytes and never
  // splits a character.
  for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
  net.set_reply(Endpoint::Scans, {409, accents});
  auto r = api.upload_scan(kIngest, meta(), one_row_body());
  EXPECT_EQ(r, UploadOutcome::Refused("HTTP 409: " + accents.substr(0, 400)));
}

TEST_F(ApiTest, BodiesOverTheirLimitAreReadFailures) {
  // One byte past kJsonLimit makes the token read fail. On a 409 the unread body leaves the
  // refusal text at just "HTTP 409: ".
  const std::string huge(tw::api::kJsonLimit + 1, ' ');
  net.set_reply(Endpoint::Token, {200, huge, "application/json"});
  auto token = api.token(kSession);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), tw::CoreError::Kind::Network);

  net.set_reply(Endpoint::Scans, {409, huge});
  EXPECT_EQ(api.upload_scan(kIngest, meta(), one_row_body()), UploadOutcome::Refused("HTTP 409: "));

  // A body of exactly the limit is still read.
  std::string at_limit = "{\"token\":\"t\"}";
  // The JSON is padded with spaces up to exactly the limit, so trailing whitespace must also
  // parse.
  at_limit.resize(tw::api::kJsonLimit, ' ');
  net.set_reply(Endpoint::Token, {200, at_limit, "application/json"});
  auto at_limit_token = api.token(kSession);
  ASSERT_TRUE(at_limit_token) << at_limit_token.error().display();
  EXPECT_EQ(*at_limit_token, std::optional<std::string>("t"));
}

TEST(ApiFailures, ClosedPortAndSlowReply) {
  // Nothing listens on closed_port, so the connection is refused and every call fails with a
  // non-empty text.
  const std::string closed = "http://127.0.0.1:" + std::to_string(tw::test::closed_port());
  auto api = Api::create(closed, closed, closed + "/v1/prices", kTestLimits);
  auto token = api.token(kSession);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), tw::CoreError::Kind::Network);
  EXPECT_GT(token.error().text().size(), 0u);
  auto upload = api.upload_scan(kIngest, meta(), {});
  EXPECT_EQ(upload.kind, UploadOutcome::Kind::Failed);
  EXPECT_FALSE(upload.text.empty());
  EXPECT_FALSE(api.get_market(kIngest, "markets.json", std::nullopt));

  FakeNetwork net;
  // The replies are delayed 5 s against limits of 300 ms. Both calls together must finish under 4
  // s, so the limits, not the delays, end them.
  net.set_delay(Endpoint::Token, 5s);
  net.set_delay(Endpoint::Scans, 5s);
  auto hasty = api_for(net, {300ms, 300ms});
  auto start = std::chrono::steady_clock::now();
  auto slow = hasty.token(kSession);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), tw::CoreError::Kind::Network);
  EXPECT_EQ(hasty.upload_scan(kIngest, meta(), one_row_body()).kind, UploadOutcome::Kind::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ApiAgent, TwoThreadsShareOneConnection) {
  FakeNetwork net;
  auto api = api_for(net);
  long first = 0, second = 0;
  // The second request goes through a copy of the agent on another thread. Both requests coming
  // from one client port shows the copy shares the connection pool and reuses the kept-alive
  // connection.
  std::thread([&] { first = api.auth_get("get-session", kSession).value().local_port; }).join();
  tw::http::Agent copy = api.agent();
  std::thread([&] {
    tw::http::Request r;
    r.url = net.base_url() + "/api/auth/get-session";
    second = copy.send(r, 1024).value().local_port;
  }).join();
  EXPECT_NE(first, 0);
  EXPECT_EQ(first, second);
  auto seen = net.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].client_port, first);
  EXPECT_EQ(seen[1].client_port, first);
}

TEST(ApiAgent, CopiesWorkAtTheSameTime) {
  FakeNetwork net;
  auto api = api_for(net);
  // Both threads use one Api at once, 25 calls each, and all 50 must succeed.
  auto run = [&api] {
    int ok = 0;
    for (int i = 0; i < 25; ++i) ok += api.token(kSession).has_value();
    return ok;
  };
  int a = 0, b = 0;
  std::thread t1([&] { a = run(); });
  std::thread t2([&] { b = run(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a + b, 50);
}

TEST(ApiAgent, RedirectsKeepCredentialsOnTheFirstHost) {
  tw::test::LoopbackServer target;
  // The mutex guards the optionals, which the server's thread writes and the test thread reads.
  std::mutex seen_mutex;  // the handler runs on the server's thread
  std::optional<std::string> seen_auth, seen_agent;
  target.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    if (req.has_header("Authorization")) seen_auth = req.get_header_value("Authorization");
    seen_agent = req.get_header_value("User-Agent");
    res.set_content("landed", "text/plain");
  });
  target.start();

  tw::test::LoopbackServer origin;
  auto& s = origin.server();
  // The redirect target is another server, addressed as localhost. The test expects Authorization
  // not to follow the redirect, while User-Agent does.
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/landing";
  s.Get("/away", [&](const auto&, httplib::Response& res) { res.set_redirect(elsewhere); });
  s.Get("/ftp",
        [](const auto&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/file"); });
  s.Get("/loop", [](const auto&, httplib::Response& res) { res.set_redirect("/loop"); });
  // /hop/n redirects to /hop/n-1 until 0. /hop/10 takes 10 redirects and arrives; /hop/11 needs 11
  // and is refused, so at most 10 are followed.
  s.Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  origin.start();

  auto api = Api::create(origin.url(), origin.url(), origin.url(), kTestLimits);
  auto away = api.get_conditional(kIngest, origin.url() + "/away", std::nullopt);
  ASSERT_TRUE(away) << away.error().display();
  EXPECT_EQ(away->body, "landed");
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen_auth, std::nullopt);
    EXPECT_EQ(seen_agent, api.user_agent());
  }

  EXPECT_EQ(api.get_conditional(kIngest, origin.url() + "/hop/10", std::nullopt)->body, "arrived");
  for (std::string_view refused : {"/ftp", "/loop", "/hop/11"}) {
    auto r = api.get_conditional(kIngest, origin.url() + std::string(refused), std::nullopt);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().kind(), tw::CoreError::Kind::Network);
  }
}

TEST_F(ApiTest, HeaderTextThatWouldEndItsLineIsNotSent) {
  // Versions come from the game's saved-variables file, which anyone can edit.
  for (std::string_view bad : {"1.15\r\nX-Market: EU-Other-Alliance"sv, "1.15\n"sv, "1\0"sv}) {
    auto m = meta();
    m.game_version = bad;
    auto r = api.upload_scan(kIngest, m, one_row_body());
    EXPECT_EQ(r.kind, UploadOutcome::Kind::Failed);
    EXPECT_EQ(r.text, "invalid value for header X-Game-Version");
  }
  EXPECT_EQ(net.request_count(), 0u);
}

TEST(ApiAgent, UploadHeadersOnTheWireInOrderAndBlankValuesKept) {
  // RawPeer exposes the request head exactly as it came over the wire.
  tw::test::RawPeer peer;
  auto api = Api::create(peer.url(), peer.url(), peer.url(), kTestLimits);
  auto m = meta();
  // Both still produce their header line, with nothing after the colon.
  m.game_version = "  ";  // blank and empty texts still name their header
  m.addon_version = "";
  // The largest uint64 value is sent in full decimal.
  m.auctions = 18446744073709551615u;
  EXPECT_EQ(api.upload_scan(kIngest, m, one_row_body()), UploadOutcome::Accepted());
  const std::string head = peer.head();
  std::vector<std::string> ours;
  // Starting after the first CRLF skips the request line.
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    at = end + 2;
    // Leave out what the HTTP client adds of its own.
    if (line.starts_with("Host:") || line.starts_with("Accept:") ||
        line.starts_with("Content-Length:"))
      continue;
    ours.push_back(line);
  }
  // Order counts: the headers must come in exactly this sequence.
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "User-Agent: " + api.user_agent(),
                      "Authorization: Bearer ingest-token",
                      "Content-Type: application/vnd.tallowmarch.ksf1+zstd",
                      "X-Scan-Id: 0f8fad5b-d9cb-469f-a165-70867728950e",
                      "X-Market: US-Stormrage-Horde",
                      "X-Finished-At: 1700000000",
                      "X-Build: -3",
                      "X-Interface: 11502",
                      "X-Game-Version:",
                      "X-Addon-Version:",
                      "X-Auctions: 18446744073709551615",
                  }))
      << head;
}
