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
#include "secrets/secrets.hpp"
#include "signin/signin.hpp"
#include "state/state.hpp"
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

// Request limits for the SignInTest agent; AStopCutsTheWaitAndTheRequestInFlightShort builds its
// own agent with a 180 s first limit, so there a stop, not a limit, has to end the request.
constexpr tw::http::Limits kTestLimits{20000ms, 10000ms};
// The device-grant poll endpoint; the helpers count requests here to tell polls apart from the
// device-code request and the ingest-token exchange at /api/auth/token.
constexpr std::string_view kTokenPath = "/api/auth/device/token";

// Whether a token request comes in after this moment. A look of 300 ms is
// enough: the poll threads here poll with no pause between requests.
bool token_polls_go_on(const FakeNetwork& net) {
  // The count is taken first, so only a request arriving after this call can make the wait below
  // succeed; false therefore means no new poll in 300 ms.
  const size_t seen = net.requests_to(kTokenPath).size();
  return net.wait_for_requests(kTokenPath, seen + 1, 300ms);
}

// A clock that moves only when the poll thread sleeps; `on_sleep` runs after
// each sleep with the number of sleeps so far, on the poll thread.
struct FakePacing {
  // Guards now and sleeps, which the poll thread writes while the test thread reads them through
  // slept().
  std::mutex mutex;
  // Starts one hour after the steady clock's epoch and moves only by the durations handed to the
  // sleep function below.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // Each requested sleep in order, truncated to whole seconds by duration_cast.
  std::vector<seconds> sleeps;
  // Does nothing by default, so tests that never set it still get a working clock.
  std::function<void(size_t)> on_sleep = [](size_t) {};

  // Both functions capture this, so the FakePacing must outlive any sign-in started with its
  // pacing.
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
              // Called after the lock is released, so a callback may call slept() without
              // deadlocking on the non-recursive mutex.
              on_sleep(n);
            }};
  }
  // Returns a copy taken under the lock, so the caller can compare it while the poll thread keeps
  // appending.
  std::vector<seconds> slept() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

// Checks try_take every millisecond; a poll that ends with no outcome, or 20 s of real time, gives
// Failed("no outcome"), so a broken case fails its comparison instead of hanging.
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
  // The text is streamed on a kind mismatch so a Failed outcome shows its message.
  EXPECT_EQ(got.kind, want.kind) << got.text;
  EXPECT_EQ(got.text, want.text);
}

// Tags the body as JSON, unlike html_page replies or a bare status and body.
Canned json_reply(int status, std::string body) {
  return {status, std::move(body), "application/json"};
}

// Each test gets a fresh fake site, an agent and a fake clock.
class SignInTest : public ::testing::Test {
 protected:
  FakeNetwork net;
  tw::http::Agent agent{kTestLimits};
  FakePacing clock;

  tw::Result<tw::PendingSignIn> start(seconds limit = tw::signin::kPollLimit) {
    // The "//" after the base URL checks that start copes with trailing slashes: the tests still
    // expect requests at /api/auth/device/code and a verification URL of base_url()+"/device".
    return tw::signin::start(agent, net.base_url() + "//", limit, clock.pacing());
  }
};

}  // namespace

TEST_F(SignInTest, RequestsAreTheFormsOfTheDeviceGrant) {
  net.set_device({.interval = 1});
  // on_sleep runs before the poll that follows its sleep, so approving on sleep 3 makes poll 3 the
  // first to get the token: three 1 s sleeps and three polls.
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
  // The device-code request carries no user-agent header.
  EXPECT_EQ(code.header("user-agent"), std::nullopt);
  auto polls = net.requests_to("/api/auth/device/token");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[2].form("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(polls[2].form("device_code"), "device-code-1");
  EXPECT_EQ(polls[2].form("client_id"), "tallowmarch-app");
  // The poll identifies the client only through the form, with no authorization header.
  EXPECT_EQ(polls[2].header("authorization"), std::nullopt);
}

TEST_F(SignInTest, VerificationAddressChoice) {
  struct Case {
    bool complete;
    bool alias;
    std::string url_suffix;
  };
  // Only send_complete_uri decides whether the URL carries the user code; the use_verification_url
  // alias never changes the plain /device address.
  for (const auto& c : std::vector<Case>{{true, false, "/device?user_code=ABCD-"},
                                         {false, false, "/device"},
                                         {false, true, "/device"},
                                         {true, true, "/device?user_code=ABCD-"}}) {
    // A denied grant ends each case's polling at its first poll with Refused, so the loop moves
    // straight to the next case.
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
  // Each slow_down reply lengthens the interval by 5 s: 1 s, then 6 s after the first, 11 s after
  // the second, and the third poll gets the token.
  net.set_device({.interval = 1, .initial = GrantState::Approved, .slow_downs = 2});
  auto pending = start();
  ASSERT_TRUE(pending);
  expect_outcome(wait_for(*pending), SignInOutcome::Token("site-session-token"));
  EXPECT_EQ(clock.slept(), (std::vector<seconds>{1s, 6s, 11s}));

  // A fresh clock keeps these sleeps apart from the first start's three.
  FakePacing fresh;
  // With no interval in the reply the client waits 5 s before its one poll.
  net.set_device({.interval = std::nullopt, .initial = GrantState::Approved});
  auto defaulted = tw::signin::start(agent, net.base_url(), 600s, fresh.pacing());
  ASSERT_TRUE(defaulted);
  expect_outcome(wait_for(*defaulted), SignInOutcome::Token("site-session-token"));
  EXPECT_EQ(fresh.slept(), (std::vector<seconds>{5s}));
}

TEST_F(SignInTest, PollingEndsAtTheLimit) {
  net.set_device({.interval = 1});
  // A 5 s limit with a 1 s interval: five sleeps take the fake clock exactly to the limit, five
  // polls are made, then the outcome is TimedOut.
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
  // The limit here is 600 s and expires_in is 5, yet the interval alone decides that the client
  // gives up at once, so the fresh clock records no sleep.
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
  // An error reply becomes "error: description (see uri)", or just the error code when nothing
  // else is sent; a non-object, a missing token_type or an HTML page counts as unparsable, and
  // unknown fields such as "x" are ignored.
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
    // Cases with a canned token reply start from a pending grant, so the canned reply is what each
    // poll gets.
    net.set_device({.initial = c.initial.value_or(GrantState::Pending)});
    if (c.token_reply) net.set_reply(Endpoint::DeviceToken, *c.token_reply);
    auto pending = start();
    ASSERT_TRUE(pending) << pending.error().display();
    expect_outcome(wait_for(*pending), c.expected);
    // Cleared so the next case's polls reach the fake's grant logic again.
    net.clear_reply(Endpoint::DeviceToken);
  }
}

TEST_F(SignInTest, DroppingThePendingSignInEndsItsThread) {
  // An interval of 0 makes the thread poll back to back, so three polls arrive quickly and show it
  // is running before the pending sign-in is dropped.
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
  // Case one drops the sign-in while the thread sleeps 120 s before its first poll; case two drops
  // it while the first poll's reply is held back 120 s.
  for (const auto& c : std::vector<Case>{{120, 0ms}, {0, 120s}}) {
    net.clear_requests();
    net.set_device({.interval = c.interval});
    net.set_delay(Endpoint::DeviceToken, c.reply_delay);
    // Real pacing, so the sleep truly waits and only the stop token can cut it short.
    auto pending = tw::signin::start(patient, net.base_url(), 600s, tw::signin::Pacing::real());
    ASSERT_TRUE(pending);
    if (c.reply_delay > 0ms) {
      // Makes sure the delayed request is in flight before the drop, so the stop must abort a
      // request, not a sleep.
      ASSERT_TRUE(net.wait_for_requests(kTokenPath, 1, 20s));
    }

    const auto before = std::chrono::steady_clock::now();
    { auto gone = std::move(*pending); }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << c.interval;
    // Dropping during the 120 s sleep leaves no token request at all; dropping during the delayed
    // reply leaves only the one in flight.
    EXPECT_EQ(net.requests_to(kTokenPath).size(), c.reply_delay > 0ms ? 1u : 0u);
  }
}

TEST(SignInOutcomeOf, FailuresWithoutAnErrorReply) {
  using tw::signin::OAuthError;
  struct Case {
    OAuthError error;
    SignInOutcome expected;
  };
  // Only the texts "device code expired" and "poll timeout" map to TimedOut; any other text is
  // prefixed with "Other error: ", request failures lose their detail, and a server error code is
  // passed through as it is.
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
  // A port with nothing listening makes the device-code request itself fail.
  const std::string closed = "http://127.0.0.1:" + std::to_string(tw::test::closed_port());
  auto unreachable = tw::signin::start(agent, closed, 600s, clock.pacing());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), tw::CoreError::Kind::Message);
  EXPECT_TRUE(unreachable.error().display().starts_with("Couldn't reach the Tallowmarch site: "))
      << unreachable.error().display();
  // The prefix is 37 characters long, so a display over 37 means some detail of the failure
  // follows it.
  EXPECT_GT(unreachable.error().display().size(), 37u);

  struct Case {
    Canned reply;
    std::string display;
  };
  const std::string html = "The Tallowmarch site doesn't offer sign-in yet.";
  // An HTML page, even a 404 whose body is only whitespace, means the site lacks sign-in; plain
  // text, JSON without verification_uri, or an error reply each give "Couldn't start signing in: "
  // and the client's message.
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

  // A malformed address fails as a Network error, unlike an unreachable site, which is reported as
  // a Message.
  for (std::string_view bad : {"", "no scheme here"}) {
    auto r = tw::signin::start(agent, bad, 600s, clock.pacing());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), tw::CoreError::Kind::Network);
    EXPECT_TRUE(r.error().display().starts_with("network: "));
  }
}

// --- The engine's side ---

TEST(PendingSignIn, APollThatEndsWithoutAnOutcomeIsSeenAsEnded) {
  // The poll function returns at once with no outcome, so the thread ends with nothing for
  // try_take to hand over.
  auto pending = tw::PendingSignIn::launch(
      "C", "U", [](std::stop_token) -> std::optional<SignInOutcome> { return std::nullopt; });
  ASSERT_TRUE(pending) << pending.error();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  auto taken = pending->try_take();
  // Waiting is reported until the thread ends; after that it becomes Ended, which the loop must
  // reach within 20 s.
  while (!taken && taken.error() == tw::PendingSignIn::NoOutcome::Waiting &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
    taken = pending->try_take();
  }
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), tw::PendingSignIn::NoOutcome::Ended);
}

namespace {

// The engine against the fake site, seen as a player and the site see it:
// its Status, state.json, the credential store and the requests it makes.
class SyncerSignInTest : public ::testing::Test {
 protected:
  // Shared with the engine through make_syncer, so the tests read and seed its entries directly.
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  tw::test::GameFixture game;
  FakeNetwork net;

  // An engine on the fake, starting signed in with `session` when given.
  tw::Syncer make(std::optional<std::string> session = std::nullopt,
                  std::optional<std::string> account = std::nullopt) {
    tw::State state;
    state.settings.site_url = net.base_url();
    state.settings.ingest_url = net.base_url();
    state.settings.prices_url = net.prices_url();
    state.account = std::move(account);
    // state.json is written before the engine is made, so the engine starts with the fake's URLs
    // and the given account.
    tw::test::write_file(tw::state_path(game.data_dir()), tw::state::to_json(state));
    // Emptied each time, so an engine made later in a test starts with only the session given
    // here.
    store->entries.clear();
    if (session) store->entries[user()] = {*session, "label"};
    return tw::test::make_syncer(game, store);
  }

  // The store key for this game's data directory; the engine's session is kept under it.
  std::string user() const { return tw::secrets::user_name(game.data_dir()); }
  std::optional<std::string> stored_session() const {
    auto it = store->entries.find(user());
    if (it == store->entries.end()) return std::nullopt;
    return it->second.first;
  }
  // Counts ingest-token exchanges, which go to a different path than the device-grant polls.
  size_t token_exchanges() const { return net.requests_to("/api/auth/token").size(); }

  // Polls as the worker loop does until the pending sign-in is consumed.
  static bool settle(tw::Syncer& s, int64_t now) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (s.has_pending_sign_in() && std::chrono::steady_clock::now() < give_up) {
      if (s.poll_sign_in(now)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  static std::string last_note(const tw::Syncer& s) {
    const auto activity = s.status().activity;
    // The newest note is at the front, as the Signed in entry at 100 shows; with no notes the
    // result is "".
    return activity.empty() ? "" : activity.front().text;
  }
};

}  // namespace

TEST_F(SyncerSignInTest, SuccessStoresTheSessionAndAccount) {
  net.set_site({.session = "old-session"});
  auto s = make("old-session", "Previous");
  ASSERT_EQ(s.ingest_token(50), "ingest-token");
  s.warn(60, "old warning");
  // Resetting the site drops the old session, so the site now accepts only the new default session
  // token.
  net.set_site({});
  net.set_device({.initial = GrantState::Approved});

  auto signing_in = s.start_sign_in();
  ASSERT_TRUE(signing_in) << signing_in.error().display();
  EXPECT_EQ(*signing_in,
            (tw::SigningIn{"ABCD-0001", net.base_url() + "/device?user_code=ABCD-0001"}));
  EXPECT_EQ(s.status().signing_in, *signing_in);

  EXPECT_TRUE(settle(s, 100));
  EXPECT_FALSE(s.has_pending_sign_in());
  const auto status = s.status();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.account, "Aldric");
  EXPECT_FALSE(status.signing_in);
  // The warning given at 60 no longer shows after the sign-in.
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(status.activity.front(), (tw::ActivityEntry{"Signed in as Aldric", 100}));
  // Saved at once: the account in state.json, the session in the store.
  EXPECT_EQ(tw::test::saved_state(game.data_dir()).account, "Aldric");
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(stored_session(), "site-session-token");
  // The ingest token of the old session is not used again.
  EXPECT_EQ(s.ingest_token(101), "ingest-token");
  // The exchange at 101 is a new one carrying the new session, though only 51 s have passed since
  // the one at 50.
  EXPECT_EQ(token_exchanges(), 2u);
  EXPECT_EQ(net.requests_to("/api/auth/token").back().header("authorization"),
            "Bearer site-session-token");
  // Nothing is pending any more, so polling reports false.
  EXPECT_FALSE(s.poll_sign_in(102));
}

TEST_F(SyncerSignInTest, SessionWithoutAccountName) {
  net.set_device({.initial = GrantState::Approved});
  // Only the account-name lookup fails; the sign-in itself still succeeds.
  net.set_reply(Endpoint::GetSession, {500, "down"});
  auto s = make(std::nullopt, "Previous");
  tw::test::LogCapture log({"tallowmarch_core::sync"});
  ASSERT_TRUE(s.start_sign_in());
  EXPECT_TRUE(settle(s, 5));
  EXPECT_TRUE(log.contains("account name: network: get-session: HTTP 500"));
  EXPECT_EQ(stored_session(), "site-session-token");
  EXPECT_TRUE(s.status().signed_in);
  // The earlier account "Previous" is not kept when the new name cannot be read.
  EXPECT_EQ(s.status().account, std::nullopt);
  EXPECT_EQ(last_note(s), "Signed in");
  EXPECT_EQ(s.status().error, std::nullopt);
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
    // Each case starts signed in with "earlier", so a change to the session would show in the
    // store.
    auto s = make("earlier");
    net.set_device({.initial = c.initial});
    if (c.token_reply) net.set_reply(Endpoint::DeviceToken, *c.token_reply);
    ASSERT_TRUE(s.start_sign_in());
    EXPECT_FALSE(settle(s, 7));
    EXPECT_FALSE(s.has_pending_sign_in());
    EXPECT_EQ(last_note(s), c.note);
    EXPECT_EQ(s.status().error.has_value(), c.warning);
    EXPECT_TRUE(s.status().signed_in);
    EXPECT_EQ(stored_session(), "earlier");
    // No write reached the store at all, not even one that put back the same session.
    EXPECT_EQ(store->writes, 0);
    net.clear_reply(Endpoint::DeviceToken);
  }
}

TEST_F(SyncerSignInTest, SecondSignInReplacesTheFirstAndFailedStartKeepsIt) {
  auto s = make();
  net.set_device({.access_token = "first-token"});
  auto first = s.start_sign_in();
  ASSERT_TRUE(first);
  ASSERT_TRUE(net.wait_for_requests(kTokenPath, 1, 20s));
  net.set_site({.session = "second-token"});
  net.set_device({.access_token = "second-token"});
  auto second = s.start_sign_in();
  ASSERT_TRUE(second);
  // Each start gets a new device code from the fake, so the two sign-ins can be told apart.
  EXPECT_NE(first->code, second->code);
  auto first_polls = [&] {
    auto polls = net.requests_to(kTokenPath);
    // Counts only polls made with the first sign-in's device code.
    return std::ranges::count(polls, std::optional<std::string>("device-code-1"),
                              [](const auto& r) { return r.form("device_code"); });
  };
  const auto first_polls_at_replacement = first_polls();
  EXPECT_EQ(s.status().signing_in->code, second->code);

  // The next start gets an HTML page and fails, and the second sign-in must stay pending.
  net.set_reply(Endpoint::DeviceCode, tw::fakenet::html_page(200));
  EXPECT_FALSE(s.start_sign_in());
  ASSERT_TRUE(s.has_pending_sign_in());
  EXPECT_EQ(s.status().signing_in->code, second->code);

  // The first approval lands nowhere; only the second one signs in.
  ASSERT_TRUE(net.approve(first->code));
  ASSERT_TRUE(net.approve(second->code));
  EXPECT_TRUE(settle(s, 3));
  EXPECT_EQ(stored_session(), "second-token");
  // No poll with the first device code arrived after the replacement, so its thread was stopped.
  EXPECT_EQ(first_polls(), first_polls_at_replacement);
}

TEST_F(SyncerSignInTest, EngineEndStopsThePoll) {
  net.set_device({});
  {
    tw::Syncer engine = make();
    ASSERT_TRUE(engine.start_sign_in());
    // Three polls show the engine's poll thread is running before the engine is destroyed.
    ASSERT_TRUE(net.wait_for_requests(kTokenPath, 3, 20s));
  }
  EXPECT_FALSE(token_polls_go_on(net));
}

TEST_F(SyncerSignInTest, IngestTokenIsReusedForThirtyMinutes) {
  {
    auto signed_out = make();
    EXPECT_EQ(signed_out.ingest_token(1000), std::nullopt);  // no session: nothing asked
    EXPECT_EQ(net.request_count(), 0u);
  }

  auto s = make("site-session-token");
  EXPECT_EQ(s.ingest_token(1000), "ingest-token");
  net.set_ingest_token("newer");
  // 2799 − 1000 = 1799 s, under 30 minutes, so the cached token is reused; at 2800 the full 1800 s
  // have passed and a new one is fetched.
  EXPECT_EQ(s.ingest_token(2799), "ingest-token");
  EXPECT_EQ(token_exchanges(), 1u);
  EXPECT_EQ(s.ingest_token(2800), "newer");
  EXPECT_EQ(token_exchanges(), 2u);

  // A failed exchange warns and keeps the old token for later replacement:
  // the session stays and the next exchange is tried at once.
  net.set_reply(Endpoint::Token, {500, "down"});
  EXPECT_EQ(s.ingest_token(5000), std::nullopt);
  EXPECT_EQ(s.status().error, "Couldn't reach " + net.base_url() + ": network: token: HTTP 500");
  EXPECT_TRUE(s.status().signed_in);
  net.clear_reply(Endpoint::Token);
  EXPECT_EQ(s.ingest_token(5001), "newer");
  // Four exchanges: at 1000, 2800, the failed one at 5000 and at 5001, so a failure starts no
  // reuse window.
  EXPECT_EQ(token_exchanges(), 4u);
}

TEST_F(SyncerSignInTest, TokenRefusalSignsOutWithoutASignOutRequest) {
  // The fake site refuses the exchange for this session, unlike the default session token.
  auto s = make("expired-session", "Aldric");
  EXPECT_EQ(s.ingest_token(4000), std::nullopt);
  const auto status = s.status();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.account, std::nullopt);
  EXPECT_EQ(status.error,
            "Signed out of the Tallowmarch network. Sign in again to share scans and get prices.");
  EXPECT_TRUE(net.requests_to("/api/auth/sign-out").empty());
  // The session is gone with the refusal: nothing more is asked.
  EXPECT_EQ(s.ingest_token(4001), std::nullopt);
  // Only the refused exchange was made; the call at 4001 sent nothing.
  EXPECT_EQ(token_exchanges(), 1u);
}

TEST_F(SyncerSignInTest, SignOut) {
  {
    auto signed_out = make();
    // With no session, sign_out still notes "Signed out" but makes no request.
    signed_out.sign_out(10);  // no session: nothing sent
    EXPECT_EQ(net.request_count(), 0u);
    EXPECT_EQ(last_note(signed_out), "Signed out");
  }

  auto s = make("site-session-token", "Aldric");
  ASSERT_EQ(s.ingest_token(10), "ingest-token");
  net.set_device({});
  // A sign-in pending at the moment of sign_out must be ended too.
  ASSERT_TRUE(s.start_sign_in());
  ASSERT_TRUE(net.wait_for_requests(kTokenPath, 3, 20s));
  s.sign_out(11);
  auto sent = net.requests_to("/api/auth/sign-out");
  ASSERT_EQ(sent.size(), 1u);
  // The sign-out request uses the session that was current before signing out.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer site-session-token");
  auto status = s.status();
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.account, std::nullopt);
  EXPECT_FALSE(status.signing_in);
  EXPECT_FALSE(s.has_pending_sign_in());
  EXPECT_EQ(status.activity.front(), (tw::ActivityEntry{"Signed out", 11}));
  EXPECT_EQ(s.ingest_token(12), std::nullopt);  // the cached token went with the session
  EXPECT_FALSE(token_polls_go_on(net));
  // The store and state.json are checked only after a pass has run.
  s.run_pass(13, false);
  EXPECT_EQ(stored_session(), std::nullopt);
  EXPECT_EQ(tw::test::saved_state(game.data_dir()).account, std::nullopt);

  // The site failing to end the session still signs out here.
  net.set_reply(Endpoint::SignOut, {500, "down"});
  auto again = make("site-session-token");
  tw::test::LogCapture log({"tallowmarch_core::sync"});
  again.sign_out(14);
  EXPECT_TRUE(log.contains("couldn't end the session on " + net.base_url() +
                           ": network: sign-out: HTTP 500"));
  EXPECT_FALSE(again.status().signed_in);
  EXPECT_EQ(again.status().error, std::nullopt);
  EXPECT_EQ(last_note(again), "Signed out");
}
