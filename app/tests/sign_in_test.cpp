#include "bridge/sign_in.hpp"

#include <chrono>
#include <functional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "bridge_fakes.hpp"

namespace tallowmarch::app {
namespace {

using namespace std::chrono_literals;
using testing::Bridge;
using testing::invoke;

// Plain http to this machine is the loopback rule's to judge (its table is
// in config_test.cpp); here only what the sign-in adds to it.
TEST(SignInAddress, HttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  const std::pair<const char*, bool> cases[] = {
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
  for (const auto& [url, allowed] : cases) EXPECT_EQ(sign_in_address_allowed(url), allowed) << url;
}

// Answers every Command::SignIn with `reply`, on a thread of its own, until
// the channel closes.
class FakeWorker {
 public:
  FakeWorker(sync::Receiver<Command> commands,
             std::function<std::optional<Result<SigningIn>>(int)> reply)
      : thread_([commands = std::move(commands), reply = std::move(reply)]() mutable {
          int n = 0;
          while (auto command = commands.recv()) {
            auto* sign_in = std::get_if<Command::SignIn>(&command->message);
            if (sign_in == nullptr) continue;
            if (auto r = reply(n++)) (void)sign_in->reply.send(*std::move(r));
          }
        }) {}
  ~FakeWorker() { thread_.join(); }

 private:
  std::thread thread_;
};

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
  };
  const Case cases[] = {
      {"https page opened", page("https://example.net/device"), {}, PageReply("null"), true},
      {"local page opened", page("http://localhost:9000/device"), {}, PageReply("null"), true},
      {"opener fails", page("https://example.net/device"), "no browser",
       std::unexpected("no browser"), true},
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
    auto call = [&] {
      FakeWorker worker(std::move(bridge.worker), [&](int) { return c.reply; });
      auto call = invoke(bridge.services, "sign_in");
      EXPECT_TRUE(call.handled);
      auto answer = call.get();
      bridge.services.shared.reset();  // ends the fake worker
      return answer;
    }();
    EXPECT_EQ(call, c.answer) << c.name;
    EXPECT_EQ(bridge.opener->opened(),
              c.opens ? std::vector<std::string>{c.reply->url} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(SignIn, BusyWhenTheWorkerDoesNotAnswerInTime) {
  Bridge bridge;  // the worker's end stays open and nobody reads it
  bridge.services.sign_in_wait = 50ms;
  auto started = std::chrono::steady_clock::now();
  auto call = invoke(bridge.services, "sign_in");
  EXPECT_FALSE(call.answered()) << "the wait runs off the calling thread";
  EXPECT_EQ(call.get(), PageReply(std::unexpected(std::string(kBusyText))));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  // The worker reaches the command late: its reply finds nobody waiting.
  auto sent = bridge.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(std::get<Command::SignIn>(sent[0].message).reply.send(page("https://x/")));
  EXPECT_TRUE(bridge.opener->opened().empty());
}

TEST(SignIn, BusyAtOnceWhenTheWorkerHasEnded) {
  Bridge bridge;
  bridge.worker = sync::channel<Command>().second;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke(bridge.services, "sign_in").get(),
            PageReply(std::unexpected(std::string(kBusyText))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "must not wait the full 120 s";
}

TEST(SignIn, BusyWhenTheWorkerDropsTheReplyChannel) {
  Bridge bridge;
  FakeWorker worker(std::move(bridge.worker), [](int) { return std::nullopt; });
  EXPECT_EQ(invoke(bridge.services, "sign_in").get(),
            PageReply(std::unexpected(std::string(kBusyText))));
  bridge.services.shared.reset();
}

TEST(SignIn, EachCallGetsTheReplyToItsOwnCommand) {
  Bridge bridge;
  auto first = invoke(bridge.services, "sign_in");
  auto second = invoke(bridge.services, "sign_in");
  auto sent = bridge.received();
  ASSERT_EQ(sent.size(), 2u);
  // Answered in the other order: each call still gets its own reply.
  (void)std::get<Command::SignIn>(sent[1].message).reply.send(page("http://example.net/2"));
  (void)std::get<Command::SignIn>(sent[0].message)
      .reply.send(std::unexpected(CoreError::Message("first failed")));
  EXPECT_EQ(first.get(), PageReply(std::unexpected(CoreError::Message("first failed").display())));
  EXPECT_EQ(
      second.get(),
      PageReply(std::unexpected("The site sent an unexpected sign-in page: http://example.net/2")));
}

TEST(SignInBlockingWait, ReturnsTheReplyOrNothing) {
  auto [sender, replies] = sync::channel<Result<SigningIn>>();
  (void)sender.send(page("https://a/"));
  auto reply = sign_in_blocking_wait(replies, 1s);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->url, "https://a/");
  EXPECT_FALSE(sign_in_blocking_wait(replies, 10ms).has_value());
  { auto gone = std::move(sender); }
  EXPECT_FALSE(sign_in_blocking_wait(replies, 10s).has_value());
}

}  // namespace
}  // namespace tallowmarch::app
