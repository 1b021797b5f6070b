/*
 * Tests the bridge's "sign_in" call: whether the page address the worker returns may be opened,
 * how the call sends one Command::SignIn to the worker and waits for its reply up to a deadline,
 * and what answer the page gets for each outcome. The fakes from bridge_fakes.hpp supply the
 * worker's end of the channel, the browser opener, the log and the event loop. FakeWorker answers
 * commands on its own thread, while other tests read the sent commands with bridge.received() and
 * reply by hand. look_for_sign_in_reply is also checked directly, with the clock passed in.
 */
#include "bridge/sign_in.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "bridge_fakes.hpp"
#include "engine_fixtures.hpp"

namespace tallowmarch::app {
namespace {

using namespace std::chrono_literals;
using testing::Bridge;
using testing::invoke;

// The words of the rejection, as the player reads them.
const PageReply kBusy = std::unexpected("Tallowmarch is busy; try again in a moment");

TEST(SignIn, WaitsTwoMinutesForTheWorker) {
  // The constant and the BridgeServices default agree; tests that need a short wait set
  // sign_in_wait on the services instead.
  EXPECT_EQ(kSignInWait, std::chrono::seconds(120));
  EXPECT_EQ(BridgeServices{}.sign_in_wait, std::chrono::seconds(120));
}

// Plain http to this machine is the loopback rule's to judge (its table is
// in config_test.cpp); here only what the sign-in adds to it.
TEST(SignInAddress, HttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.net/device\nhttps://evil.example/"sv, false},
      {"https://example.net/device\0.evil.example"sv, false},
      {"http://localhost:9000/\r"sv, false},
      {"https://example.net/\x7f"sv, false},
      {"https://example.net/\t"sv, false},
      {"https://example.net/device?code=1", true},
      {"https://", true},
      {"http://localhost:8080/device?x=1", true},
      {"HTTPS://example.net/", false},
      {"Https://example.net/", false},
      {"http://example.net/", false},
      {"http://localhost.example.net/", false},
      {"ftp://localhost/", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    // The URL is dumped as JSON so that control characters and NUL show escaped in a failure
    // message.
    EXPECT_EQ(sign_in_address_allowed(url), allowed) << nlohmann::json(std::string(url)).dump();
  }
}

// Answers every Command::SignIn with `reply`, on a thread of its own, until
// the channel closes.
class FakeWorker {
 public:
  // `reply` gets the count of SignIn commands seen so far. Returning nullopt lets the command's
  // reply sender be destroyed unanswered.
  FakeWorker(sync::Receiver<Command> commands,
             std::function<std::optional<Result<SigningIn>>(int)> reply)
      : thread_([commands = std::move(commands), reply = std::move(reply)]() mutable {
          int n = 0;
          // recv yields nothing once every sender is gone. A test must therefore drop the
          // services' sender before the destructor joins, or the join never returns.
          while (auto command = commands.recv()) {
            auto* sign_in = std::get_if<Command::SignIn>(&command->message);
            if (sign_in == nullptr) continue;
            // The send result is ignored because a waiter that gave up is not an error for the
            // fake.
            if (auto r = reply(n++)) (void)sign_in->reply.send(*std::move(r));
          }
        }) {}
  // Blocks until the loop above ends; see the note on recv.
  ~FakeWorker() { thread_.join(); }

 private:
  std::thread thread_;
};

// A reply with a fixed code and the given page address.
SigningIn page(std::string url) {
  return {"ABCD-EFGH", std::move(url)};
}

TEST(SignIn, AnswersByTheWorkersReply) {
  struct Case {
    const char* name;
    Result<SigningIn> reply;
    std::optional<std::string> opener_failure;
    PageReply answer;
    bool opens;
    std::vector<std::string> logged = {};
  };
  // An opened page answers "null". A failing opener is still called; its message becomes the error
  // and a warning is logged. An address the check refuses is not opened, and the error names it. A
  // core error reaches the page as its display() text.
  const Case cases[] = {
      {"https page opened", page("https://example.net/device"), {}, PageReply("null"), true},
      {"local page opened", page("http://localhost:9000/device"), {}, PageReply("null"), true},
      {"opener fails",
       page("https://example.net/device"),
       "no browser",
       std::unexpected("no browser"),
       true,
       {"warning tallowmarch_app_lib: couldn't open the sign-in page in the browser: no browser"}},
      {"unexpected page",
       page("http://localhost.example.net/"),
       {},
       std::unexpected("The site sent an unexpected sign-in page: http://localhost.example.net/"),
       false},
      {"core error",
       std::unexpected(CoreError::Network("connection refused")),
       {},
       std::unexpected(CoreError::Network("connection refused").display()),
       false},
  };
  for (const auto& c : cases) {
    Bridge bridge;
    bridge.opener->failure = c.opener_failure;
    const test::LogCapture log({"tallowmarch_app_lib"});
    // The lambda's scope destroys, and so joins, the FakeWorker before the checks below run.
    auto call = [&] {
      FakeWorker worker(std::move(bridge.worker), [&](int) { return c.reply; });
      auto call = invoke(bridge.services, "sign_in");
      EXPECT_TRUE(call.handled);
      auto answer = call.get();
      // Drops the services' sender so the worker's recv ends and its join can return.
      bridge.services.shared.reset();  // ends the fake worker
      return answer;
    }();
    EXPECT_EQ(call, c.answer) << c.name;
    // c.reply->url is read only when c.opens is true, and every such case holds a page.
    EXPECT_EQ(bridge.opener->opened(),
              c.opens ? std::vector<std::string>{c.reply->url} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(log.lines(), c.logged) << c.name;
  }
}

TEST(SignIn, BusyWhenTheWorkerDoesNotAnswerInTime) {
  Bridge bridge;  // the worker's end stays open and nobody reads it
  // Shortened so the timeout path ends in 50 ms instead of 120 s.
  bridge.services.sign_in_wait = 50ms;
  auto started = std::chrono::steady_clock::now();
  auto call = invoke(bridge.services, "sign_in");
  // invoke returns before the wait ends.
  EXPECT_FALSE(call.answered()) << "the wait runs off the calling thread";
  EXPECT_EQ(call.get(), kBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  // The worker reaches the command late: its reply finds nobody waiting.
  auto sent = bridge.received();
  ASSERT_EQ(sent.size(), 1u);
  // send fails because the timed-out call no longer holds the receiving end, and nothing is
  // opened.
  EXPECT_FALSE(std::get<Command::SignIn>(sent[0].message).reply.send(page("https://x/")));
  EXPECT_TRUE(bridge.opener->opened().empty());
}

TEST(SignIn, BusyAtOnceWhenTheWorkerHasEnded) {
  Bridge bridge;
  // Replacing the receiver drops the services' channel's only receiving end, so sending the
  // command fails and the call must give up without waiting.
  bridge.worker = sync::channel<Command>().second;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke(bridge.services, "sign_in").get(), kBusy);
  // Only bounded loosely, to stay robust on a slow machine while still ruling out the full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "must not wait the full 120 s";
}

TEST(SignIn, BusyWhenTheWorkerDropsTheReplyChannel) {
  Bridge bridge;
  // The worker takes the command but drops its reply sender, which closes the reply channel.
  FakeWorker worker(std::move(bridge.worker), [](int) { return std::nullopt; });
  EXPECT_EQ(invoke(bridge.services, "sign_in").get(), kBusy);
  // Lets the worker's recv end before its destructor joins.
  bridge.services.shared.reset();
}

TEST(SignIn, LaterCallsWaitForTheOneInFlight) {
  Bridge bridge;
  std::vector<testing::Call> calls;
  // All 200 calls arrive while the first is unanswered; they share its single command.
  for (int i = 0; i < 200; ++i) calls.push_back(invoke(bridge.services, "sign_in"));
  auto sent = bridge.received();
  ASSERT_EQ(sent.size(), 1u) << "one device-code request however often the page asks";
  for (auto& call : calls) EXPECT_FALSE(call.answered());

  (void)std::get<Command::SignIn>(sent[0].message).reply.send(page("https://example.net/d"));
  for (auto& call : calls) EXPECT_EQ(call.get(), PageReply("null"));
  EXPECT_EQ(bridge.opener->opened(), std::vector<std::string>{"https://example.net/d"});

  // Answered: the next call is a sign-in of its own.
  auto next = invoke(bridge.services, "sign_in");
  sent = bridge.received();
  ASSERT_EQ(sent.size(), 1u);
  (void)std::get<Command::SignIn>(sent[0].message)
      .reply.send(std::unexpected(CoreError::Message("second failed")));
  EXPECT_EQ(next.get(), PageReply(std::unexpected(CoreError::Message("second failed").display())));
}

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  // Each entry under /proc/self/task is one thread, so this count works only on Linux.
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(SignIn, WaitsOnTheEventLoopWithoutAThreadOfItsOwn) {
  Bridge bridge;  // its event loop runs already
  const std::size_t before = thread_count();
  // A thread started for the wait would raise this count straight away.
  auto call = invoke(bridge.services, "sign_in");
  EXPECT_EQ(thread_count(), before) << "the wait started a thread";

  auto sent = bridge.received();
  ASSERT_EQ(sent.size(), 1u);
  (void)std::get<Command::SignIn>(sent[0].message).reply.send(page("https://example.net/d"));
  EXPECT_EQ(call.get(), PageReply("null"));
  // answered_on records which thread completed the call; it must be the loop's own thread.
  EXPECT_EQ(*call.answered_on, bridge.loop->thread_id()) << "answered off the event loop";
}

// A look at the reply channel, with the clock passed in.
TEST(SignInWait, EndsWithTheReplyTheDeadlineOrTheClosedChannel) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kSignInWait;
  auto [sender, replies] = sync::channel<Result<SigningIn>>();

  // An empty result means "keep waiting". A set outer optional means the wait is over, and the
  // inner one holds the reply if one came.
  EXPECT_FALSE(look_for_sign_in_reply(replies, deadline, start)) << "nothing yet: waits on";
  auto over = look_for_sign_in_reply(replies, deadline, deadline);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over) << "the deadline passed without a reply";

  (void)sender.send(page("https://a/"));
  // A reply already in the channel is taken even with the clock an hour past the deadline.
  auto reply = look_for_sign_in_reply(replies, deadline, deadline + 1h);
  ASSERT_TRUE(reply && *reply && **reply) << "a reply that is there counts, however late";
  EXPECT_EQ((**reply)->url, "https://a/");

  { auto gone = std::move(sender); }
  // The clock is back at start, so only the closed channel can end this wait.
  auto closed = look_for_sign_in_reply(replies, deadline, start);
  ASSERT_TRUE(closed) << "a closed channel ends the wait before the deadline";
  EXPECT_FALSE(*closed);
}

}  // namespace
}  // namespace tallowmarch::app
