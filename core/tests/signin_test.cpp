// Device sign-in against the fake site over real HTTP: the OAuth client's
// requests and polling (on an injected clock), the start-up failures, the
// poll thread's end when its owner goes, and the engine's sign-in, session and
// ingest-token operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine_fixtures.hpp"
#include "fakenet/fakenet.hpp"
#include "game_fixture.hpp"
#include "loopback.hpp"
#include "memory_store.hpp"
#include "signin/signin.hpp"
#include "sync/syncer.hpp"

// The fake's settings are written as designated initializers that leave the
// other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tw = tallowmarch;
using tw::SignInOutcome;
using tw::fakenet::Canned;
using tw::fakenet::DeviceSettings;
using tw::fakenet::Endpoint;
using tw::fakenet::FakeNetwork;
using tw::fakenet::GrantState;
using namespace std::chrono_literals;
using std::chrono::seconds;

namespace {

constexpr tw::http::Limits kTestLimits{20000ms, 10000ms};
constexpr std::string_view kTokenPath = "/api/auth/device/token";

// Whether a token request comes in after this moment. A look of 300 ms is
// enough: the poll threads here poll with no pause between requests.
bool token_polls_go_on(const FakeNetwork& net) {
  const size_t seen = net.requests_to(kTokenPath).size();
  return net.wait_for_requests(kTokenPath, seen + 1, 300ms);
}

// A clock that moves only when the poll thread sleeps; `on_sleep` runs after
// each sleep with the number of sleeps so far, on the poll thread.
struct FakePacing {
  std::mutex mutex;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<seconds> sleeps;
  std::function<void(size_t)> on_sleep = [](size_t) {};

  tw::signin::Pacing pacing() {
    return {[this] {
              std::lock_guard lock(mutex);
              return now;
            },
            [this](std::chrono::steady_clock::duration d, std::stop_token) {
              size_t n;
              {
                std::lock_guard lock(mutex);
                now += d;
                sleeps.push_back(std::chrono::duration_cast<seconds>(d));
                n = sleeps.size();
              }
              on_sleep(n);
            }};
  }
  std::vector<seconds> slept() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

SignInOutcome wait_for(tw::PendingSignIn& pending) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto outcome = pending.try_take();
    if (outcome) return *outcome;
    if (outcome.error() == tw::PendingSignIn::NoOutcome::Ended ||
        std::chrono::steady_clock::now() > give_up)
      return SignInOutcome::Failed("no outcome");
    std::this_thread::sleep_for(1ms);
  }
}

void expect_outcome(const SignInOutcome& got, const SignInOutcome& want) {
  EXPECT_EQ(got.kind, want.kind) << got.text;
  EXPECT_EQ(got.text, want.text);
}

Canned json_reply(int status, std::string body) {
  return {status, std::move(body), "application/json"};
}

class SignInTest : public ::testing::Test {
 protected:
  FakeNetwork net;
  tw::http::Agent agent{kTestLimits};
  FakePacing clock;

  tw::Result<tw::PendingSignIn> start(seconds limit = tw::signin::kPollLimit) {
    return tw::signin::start(agent, net.base_url() + "//", limit, clock.pacing());
  }
};

}  // namespace

TEST_F(SignInTest, RequestsAreTheFormsOfTheDeviceGrant) {
  net.set_device({.interval = 1});
  clock.on_sleep = [&](size_t n) {
    if (n == 3) net.approve();
  };
  auto pending = start();
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ(pending->code, "ABCD-0001");
  EXPECT_EQ(pending->url, net.base_url() + "/device?user_code=ABCD-0001");
  expect_outcome(wait_for(*pending), SignInOutcome::Token("site-session-token"));
  EXPECT_EQ(clock.slept(), (std::vector<seconds>{1s, 1s, 1s}));

  auto code = net.requests_to("/api/auth/device/code").at(0);
  EXPECT_EQ(code.method, "POST");
  EXPECT_EQ(code.body, "client_id=tallowmarch-app");
  EXPECT_EQ(code.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(code.header("user-agent"), std::nullopt);
  auto polls = net.requests_to("/api/auth/device/token");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[2].form("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(polls[2].form("device_code"), "device-code-1");
  EXPECT_EQ(polls[2].form("client_id"), "tallowmarch-app");
  EXPECT_EQ(polls[2].header("authorization"), std::nullopt);
}

TEST_F(SignInTest, VerificationAddressChoice) {
  struct Case {
    bool complete;
    bool alias;
    std::string url_suffix;
  };
  for (const auto& c : std::vector<Case>{{true, false, "/device?user_code=ABCD-"},
                                         {false, false, "/device"},
                                         {false, true, "/device"},
                                         {true, true, "/device?user_code=ABCD-"}}) {
    net.set_device({.send_complete_uri = c.complete,
                    .use_verification_url = c.alias,
                    .initial = GrantState::Denied});
    auto pending = start();
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_TRUE(pending->url.starts_with(net.base_url() + c.url_suffix)) << pending->url;
    if (!c.complete) {
      EXPECT_EQ(pending->url, net.base_url() + "/device");
    }
    expect_outcome(wait_for(*pending), SignInOutcome::Refused());
  }
}

TEST_F(SignInTest, SlowDownLengthensTheWaitAndDefaultIntervalIsFive) {
  net.set_device({.interval = 1, .initial = GrantState::Approved, .slow_downs = 2});
  auto pending = start();
  ASSERT_TRUE(pending);
  expect_outcome(wait_for(*pending), SignInOutcome::Token("site-session-token"));
  EXPECT_EQ(clock.slept(), (std::vector<seconds>{1s, 6s, 11s}));

  FakePacing fresh;
  net.set_device({.interval = std::nullopt, .initial = GrantState::Approved});
  auto defaulted = tw::signin::start(agent, net.base_url(), 600s, fresh.pacing());
  ASSERT_TRUE(defaulted);
  expect_outcome(wait_for(*defaulted), SignInOutcome::Token("site-session-token"));
  EXPECT_EQ(fresh.slept(), (std::vector<seconds>{5s}));
}

TEST_F(SignInTest, PollingEndsAtTheLimit) {
  net.set_device({.interval = 1});
  auto pending = start(5s);
  ASSERT_TRUE(pending);
  expect_outcome(wait_for(*pending), SignInOutcome::TimedOut());
  EXPECT_EQ(clock.slept().size(), 5u);
  EXPECT_EQ(net.grants().at(0).polls, 5);

  // A wait longer than the limit means no poll at all.
  FakePacing fresh;
  net.set_reply(Endpoint::DeviceCode,
                json_reply(200, R"({"device_code":"d","user_code":"u","verification_uri":"v",)"
                                R"("expires_in":5,"interval":4000000000000000000})"));
  auto patient = tw::signin::start(agent, net.base_url(), 600s, fresh.pacing());
  ASSERT_TRUE(patient);
  expect_outcome(wait_for(*patient), SignInOutcome::TimedOut());
  EXPECT_TRUE(fresh.slept().empty());
}

TEST_F(SignInTest, PollingOutcomes) {
  struct Case {
    std::optional<GrantState> initial;
    std::optional<Canned> token_reply;
    SignInOutcome expected;
  };
  const std::vector<Case> cases = {
      {GrantState::Denied, std::nullopt, SignInOutcome::Refused()},
      {GrantState::Expired, std::nullopt, SignInOutcome::TimedOut()},
      {std::nullopt,
       json_reply(400, R"({"error":"invalid_grant","error_description":"gone","error_uri":"u"})"),
       SignInOutcome::Failed("invalid_grant: gone (see u)")},
      {std::nullopt, json_reply(401, R"({"error":"invalid_client"})"),
       SignInOutcome::Failed("invalid_client")},
      {std::nullopt, tw::fakenet::html_page(502),
       SignInOutcome::Failed("Failed to parse server response")},
      {std::nullopt, json_reply(200, R"(["t","Bearer"])"),
       SignInOutcome::Failed("Failed to parse server response")},
      {std::nullopt, json_reply(200, R"({"access_token":"t"})"),
       SignInOutcome::Failed("Failed to parse server response")},
      {std::nullopt, json_reply(200, R"({"access_token":"t","token_type":"Bearer","x":1})"),
       SignInOutcome::Token("t")},
  };
  for (const auto& c : cases) {
    net.set_device({.initial = c.initial.value_or(GrantState::Pending)});
    if (c.token_reply) net.set_reply(Endpoint::DeviceToken, *c.token_reply);
    auto pending = start();
    ASSERT_TRUE(pending) << pending.error().display();
    expect_outcome(wait_for(*pending), c.expected);
    net.clear_reply(Endpoint::DeviceToken);
  }
}

TEST_F(SignInTest, DroppingThePendingSignInEndsItsThread) {
  net.set_device({.interval = 0});
  {
    auto pending = start();
    ASSERT_TRUE(pending);
    ASSERT_TRUE(net.wait_for_requests(kTokenPath, 3, 20s));
  }
  EXPECT_FALSE(token_polls_go_on(net));
}

TEST_F(SignInTest, AStopCutsTheWaitAndTheRequestInFlightShort) {
  // Left alone, the wait or the reply would take two minutes, the request's
  // time limit more.
  const tw::http::Agent patient{{180s, 10s}};
  struct Case {
    int interval;
    std::chrono::milliseconds reply_delay;
  };
  for (const auto& c : std::vector<Case>{{120, 0ms}, {0, 120s}}) {
    net.clear_requests();
    net.set_device({.interval = c.interval});
    net.set_delay(Endpoint::DeviceToken, c.reply_delay);
    auto pending = tw::signin::start(patient, net.base_url(), 600s, tw::signin::Pacing::real());
    ASSERT_TRUE(pending);
    if (c.reply_delay > 0ms) {
      ASSERT_TRUE(net.wait_for_requests(kTokenPath, 1, 20s));
    }

    const auto before = std::chrono::steady_clock::now();
    { auto gone = std::move(*pending); }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << c.interval;
    EXPECT_EQ(net.requests_to(kTokenPath).size(), c.reply_delay > 0ms ? 1u : 0u);
  }
}

TEST(SignInOutcomeOf, FailuresWithoutAnErrorReply) {
  using tw::signin::OAuthError;
  struct Case {
    OAuthError error;
    SignInOutcome expected;
  };
  for (const auto& c : std::vector<Case>{
           {OAuthError::request_failed("Couldn't connect"),
            SignInOutcome::Failed("Request failed")},
           {OAuthError::unparsable("<html>"),
            SignInOutcome::Failed("Failed to parse server response")},
           {OAuthError::other("device code expired"), SignInOutcome::TimedOut()},
           {OAuthError::other("poll timeout"), SignInOutcome::TimedOut()},
           {OAuthError::other("Timeout"), SignInOutcome::Failed("Other error: Timeout")},
           {OAuthError::server("slow_down"), SignInOutcome::Failed("slow_down")},
       }) {
    expect_outcome(tw::signin::outcome_of(std::unexpected(c.error)), c.expected);
  }
}

TEST_F(SignInTest, StartFailures) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(tw::test::closed_port());
  auto unreachable = tw::signin::start(agent, closed, 600s, clock.pacing());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), tw::CoreError::Kind::Message);
  EXPECT_TRUE(unreachable.error().display().starts_with("Couldn't reach the Tallowmarch site: "))
      << unreachable.error().display();
  EXPECT_GT(unreachable.error().display().size(), 37u);

  struct Case {
    Canned reply;
    std::string display;
  };
  const std::string html = "The Tallowmarch site doesn't offer sign-in yet.";
  for (const auto& c : std::vector<Case>{
           {tw::fakenet::html_page(200), html},
           {tw::fakenet::html_page(404, " \r\n\t "), html},
           {{500, "Internal error"}, "Couldn't start signing in: Failed to parse server response"},
           {json_reply(200, R"({"device_code":"d","user_code":"u","expires_in":5})"),
            "Couldn't start signing in: Failed to parse server response"},
           {json_reply(401, R"({"error":"invalid_client","error_description":"unknown client"})"),
            "Couldn't start signing in: Server returned error response: invalid_client: unknown "
            "client"},
       }) {
    net.set_reply(Endpoint::DeviceCode, c.reply);
    auto r = start();
    ASSERT_FALSE(r) << c.reply.body;
    EXPECT_EQ(r.error().kind(), tw::CoreError::Kind::Message);
    EXPECT_EQ(r.error().display(), c.display);
  }

  for (std::string_view bad : {"", "no scheme here"}) {
    auto r = tw::signin::start(agent, bad, 600s, clock.pacing());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), tw::CoreError::Kind::Network);
    EXPECT_TRUE(r.error().display().starts_with("network: "));
  }
}

// --- The engine's side ---

namespace {

class SyncerSignInTest : public ::testing::Test {
 protected:
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  tw::test::GameFixture game;
  FakeNetwork net;
  tw::Syncer s = make();

  tw::Syncer make() {
    auto syncer = tw::test::make_syncer(game, store);
    syncer.api = tw::Api::create(net.base_url(), net.base_url(), net.prices_url(), kTestLimits);
    return syncer;
  }

  // Polls as the worker loop does until the pending sign-in is consumed.
  bool settle(int64_t now) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (s.has_pending_sign_in() && std::chrono::steady_clock::now() < give_up) {
      if (s.poll_sign_in(now)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::string last_note() const { return s.activity.empty() ? "" : s.activity.front().text; }
};

}  // namespace

TEST_F(SyncerSignInTest, SuccessStoresTheSessionAndAccount) {
  net.set_device({.initial = GrantState::Approved});
  s.ingest_token_value = "old ingest token";
  s.error = "old warning";
  s.state.account = "Previous";

  auto signing_in = s.start_sign_in();
  ASSERT_TRUE(signing_in) << signing_in.error().display();
  EXPECT_EQ(*signing_in,
            (tw::SigningIn{"ABCD-0001", net.base_url() + "/device?user_code=ABCD-0001"}));
  EXPECT_EQ(s.signing_in->code, "ABCD-0001");

  EXPECT_TRUE(settle(100));
  EXPECT_FALSE(s.has_pending_sign_in());
  EXPECT_EQ(s.state.session, "site-session-token");
  EXPECT_EQ(s.state.account, "Aldric");
  EXPECT_EQ(s.ingest_token_value, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.activity.front(), (tw::ActivityEntry{"Signed in as Aldric", 100}));
  EXPECT_TRUE(std::filesystem::exists(tw::state_path(game.data_dir())));
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(store->entries.begin()->second.first, "site-session-token");
  EXPECT_FALSE(s.poll_sign_in(101));
}

TEST_F(SyncerSignInTest, SessionWithoutAccountName) {
  net.set_device({.initial = GrantState::Approved});
  net.set_reply(Endpoint::GetSession, {500, "down"});
  s.state.account = "Previous";
  tw::test::LogCapture log({"tallowmarch_core::sync"});
  ASSERT_TRUE(s.start_sign_in());
  EXPECT_TRUE(settle(5));
  EXPECT_TRUE(log.contains("account name: network: get-session: HTTP 500"));
  EXPECT_EQ(s.state.session, "site-session-token");
  EXPECT_EQ(s.state.account, std::nullopt);
  EXPECT_EQ(last_note(), "Signed in");
  EXPECT_EQ(s.error, std::nullopt);
}

TEST_F(SyncerSignInTest, OutcomesOtherThanATokenLeaveTheSessionAlone) {
  struct Case {
    GrantState initial;
    std::optional<Canned> token_reply;
    std::string note;
    bool warning;
  };
  for (const auto& c : std::vector<Case>{
           {GrantState::Denied, std::nullopt, "Sign-in refused on the site", false},
           {GrantState::Expired, std::nullopt, "Sign-in timed out; try again", false},
           {GrantState::Pending, json_reply(400, R"({"error":"invalid_grant"})"),
            "Couldn't sign in: invalid_grant", true},
       }) {
    s.state.session = "earlier";
    s.error.reset();
    net.set_device({.initial = c.initial});
    if (c.token_reply) net.set_reply(Endpoint::DeviceToken, *c.token_reply);
    ASSERT_TRUE(s.start_sign_in());
    EXPECT_FALSE(settle(7));
    EXPECT_FALSE(s.has_pending_sign_in());
    EXPECT_EQ(last_note(), c.note);
    EXPECT_EQ(s.error.has_value(), c.warning);
    EXPECT_EQ(s.state.session, "earlier");
    EXPECT_EQ(store->writes, 0);
    net.clear_reply(Endpoint::DeviceToken);
  }
}

TEST_F(SyncerSignInTest, PollThreadEndingWithoutAnOutcome) {
  auto pending = tw::PendingSignIn::launch(
      "C", "U", [](std::stop_token) -> std::optional<SignInOutcome> { return std::nullopt; });
  ASSERT_TRUE(pending) << pending.error();
  s.signing_in = std::move(*pending);
  EXPECT_FALSE(settle(9));
  EXPECT_FALSE(s.has_pending_sign_in());
  EXPECT_EQ(s.error, "Couldn't sign in: sign-in stopped");
}

TEST_F(SyncerSignInTest, SecondSignInReplacesTheFirstAndFailedStartKeepsIt) {
  net.set_device({.access_token = "first-token"});
  auto first = s.start_sign_in();
  ASSERT_TRUE(first);
  ASSERT_TRUE(net.wait_for_requests(kTokenPath, 1, 20s));
  net.set_site({.session = "second-token"});
  net.set_device({.access_token = "second-token"});
  auto second = s.start_sign_in();
  ASSERT_TRUE(second);
  EXPECT_NE(first->code, second->code);
  auto first_polls = [&] {
    auto polls = net.requests_to(kTokenPath);
    return std::ranges::count(polls, std::optional<std::string>("device-code-1"),
                              [](const auto& r) { return r.form("device_code"); });
  };
  const auto first_polls_at_replacement = first_polls();
  EXPECT_EQ(s.signing_in->code, second->code);

  net.set_reply(Endpoint::DeviceCode, tw::fakenet::html_page(200));
  EXPECT_FALSE(s.start_sign_in());
  ASSERT_TRUE(s.has_pending_sign_in());
  EXPECT_EQ(s.signing_in->code, second->code);

  // The first approval lands nowhere; only the second one signs in.
  ASSERT_TRUE(net.approve(first->code));
  ASSERT_TRUE(net.approve(second->code));
  EXPECT_TRUE(settle(3));
  EXPECT_EQ(s.state.session, "second-token");
  EXPECT_EQ(first_polls(), first_polls_at_replacement);
}

TEST_F(SyncerSignInTest, EngineEndStopsThePoll) {
  net.set_device({});
  {
    tw::Syncer engine = make();
    ASSERT_TRUE(engine.start_sign_in());
    ASSERT_TRUE(net.wait_for_requests(kTokenPath, 3, 20s));
  }
  EXPECT_FALSE(token_polls_go_on(net));
}

TEST_F(SyncerSignInTest, IngestTokenIsReusedForThirtyMinutes) {
  EXPECT_EQ(s.ingest_token(1000), std::nullopt);  // no session: nothing asked
  EXPECT_EQ(net.request_count(), 0u);

  s.state.session = "site-session-token";
  EXPECT_EQ(s.ingest_token(1000), "ingest-token");
  net.set_ingest_token("newer");
  EXPECT_EQ(s.ingest_token(2799), "ingest-token");
  EXPECT_EQ(net.requests_to("/api/auth/token").size(), 1u);
  EXPECT_EQ(s.ingest_token(2800), "newer");
  EXPECT_EQ(net.requests_to("/api/auth/token").size(), 2u);

  // A failed exchange warns and keeps the old token for later replacement.
  net.set_reply(Endpoint::Token, {500, "down"});
  EXPECT_EQ(s.ingest_token(5000), std::nullopt);
  EXPECT_EQ(s.error, "Couldn't reach " + net.base_url() + ": network: token: HTTP 500");
  EXPECT_EQ(s.ingest_token_value, "newer");
  EXPECT_EQ(s.state.session, "site-session-token");
}

TEST_F(SyncerSignInTest, TokenRefusalSignsOutWithoutASignOutRequest) {
  s.state.session = "expired-session";
  s.state.account = "Aldric";
  s.ingest_token_value = "stale";
  EXPECT_EQ(s.ingest_token(4000), std::nullopt);
  EXPECT_EQ(s.state.session, std::nullopt);
  EXPECT_EQ(s.state.account, std::nullopt);
  EXPECT_EQ(s.ingest_token_value, std::nullopt);
  EXPECT_EQ(s.error,
            "Signed out of the Tallowmarch network. Sign in again to share scans and get prices.");
  EXPECT_TRUE(net.requests_to("/api/auth/sign-out").empty());
}

TEST_F(SyncerSignInTest, SignOut) {
  s.sign_out(10);  // no session: nothing sent
  EXPECT_EQ(net.request_count(), 0u);
  EXPECT_EQ(last_note(), "Signed out");

  net.set_device({});
  ASSERT_TRUE(s.start_sign_in());
  ASSERT_TRUE(net.wait_for_requests(kTokenPath, 3, 20s));
  s.state.session = "site-session-token";
  s.state.account = "Aldric";
  s.ingest_token_value = "cached";
  s.sign_out(11);
  auto sent = net.requests_to("/api/auth/sign-out");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer site-session-token");
  EXPECT_EQ(s.state.session, std::nullopt);
  EXPECT_EQ(s.state.account, std::nullopt);
  EXPECT_EQ(s.ingest_token_value, std::nullopt);
  EXPECT_FALSE(s.has_pending_sign_in());
  EXPECT_EQ(s.activity.front(), (tw::ActivityEntry{"Signed out", 11}));
  EXPECT_FALSE(token_polls_go_on(net));

  // The site failing to end the session still signs out here.
  net.set_reply(Endpoint::SignOut, {500, "down"});
  s.state.session = "site-session-token";
  tw::test::LogCapture log({"tallowmarch_core::sync"});
  s.sign_out(12);
  EXPECT_TRUE(log.contains("couldn't end the session on " + net.base_url() +
                           ": network: sign-out: HTTP 500"));
  EXPECT_EQ(s.state.session, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(last_note(), "Signed out");
}
