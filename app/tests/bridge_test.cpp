/*
 * Tests invoke_handler, which dispatches page commands by name, through the fakes' Bridge. Each
 * case makes a fresh Bridge and invokes a command with JSON arguments. It then checks whether the
 * name was handled, the reply the page gets, and which Commands reached the worker's end of the
 * channel. Worker commands answer null inline, bad arguments are rejected with a text and queue
 * nothing, status and autostart answer from shared state and the registrar, and update commands
 * pass on the UpdateService's answer, possibly later.
 */
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "bridge/status_json.hpp"
#include "bridge_fakes.hpp"

namespace tallowmarch::app {
namespace {

using nlohmann::json;
using testing::Bridge;
using testing::invoke;

// Each worker command must queue exactly one Command of its own kind, carrying its argument
// unchanged, and answer null before invoke returns. Unknown extra keys, like "extra" for
// remove_path, are ignored, and the auto-update key is camel-case autoUpdate.
TEST(InvokeHandler, WorkerCommandsQueueOneCommandAndAnswerNull) {
  struct Case {
    const char* command;
    json args;
    std::function<bool(const Command&)> sent;
  };
  // Adapts a check on the Command's message variant into a predicate on the whole Command, so each
  // case only tests the alternative it expects.
  auto is = [](auto check) { return [check](const Command& c) { return check(c.message); }; };
  const Case cases[] = {
      {"sign_out", json::object(),
       is([](auto& m) { return std::holds_alternative<Command::SignOut>(m); })},
      {"sync_now", json::object(),
       is([](auto& m) { return std::holds_alternative<Command::SyncNow>(m); })},
      // The text is the path as it is: no normalisation.
      {"add_path", {{"path", "/games/wow//_retail_/"}}, is([](auto& m) {
         auto* a = std::get_if<Command::AddPath>(&m);
         return a && a->path.native() == "/games/wow//_retail_/";
       })},
      {"remove_path", {{"path", "C:\\Games\\World"}, {"extra", 1}}, is([](auto& m) {
         auto* a = std::get_if<Command::RemovePath>(&m);
         return a && a->path.native() == "C:\\Games\\World";
       })},
      {"set_share", {{"share", false}}, is([](auto& m) {
         auto* a = std::get_if<Command::SetShare>(&m);
         return a && !a->value;
       })},
      {"set_staging", {{"staging", true}}, is([](auto& m) {
         auto* a = std::get_if<Command::SetStaging>(&m);
         return a && a->value;
       })},
      {"set_auto_update", {{"autoUpdate", true}}, is([](auto& m) {
         auto* a = std::get_if<Command::SetAutoUpdate>(&m);
         return a && a->value;
       })},
  };
  for (const auto& c : cases) {
    // A fresh Bridge per case, so received() holds only this case's command.
    Bridge bridge;
    auto call = invoke(bridge.services, c.command, c.args);
    EXPECT_TRUE(call.handled) << c.command;
    ASSERT_TRUE(call.answered()) << c.command << " must answer inline";
    EXPECT_EQ(call.get(), PageReply("null")) << c.command;
    auto sent = bridge.received();
    ASSERT_EQ(sent.size(), 1u) << c.command;
    EXPECT_TRUE(c.sent(sent[0])) << c.command;
  }
}

// Repeated sync_now calls before a status is published collapse into one queued SyncNow: 2000
// calls queue 1. Publishing a status ends that pass, and the next 3 calls again queue exactly 1.
TEST(InvokeHandler, SyncNowAskedAgainBeforeThePassEndsIsThatPass) {
  Bridge bridge;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(invoke(bridge.services, "sync_now").get(), PageReply("null"));
  }
  EXPECT_EQ(bridge.received().size(), 1u);
  bridge.services.shared->set_status(Status{});  // the pass has ended
  for (int i = 0; i < 3; ++i) (void)invoke(bridge.services, "sync_now");
  auto sent = bridge.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::SyncNow>(sent[0].message));
}

// Missing keys, wrong JSON types, an array in place of an object and an oversized path are each
// rejected with a text naming the command, argument and type, or the length limit. Nothing is
// queued and the registrar is never called.
TEST(InvokeHandler, BadArgumentsAreRefusedAndNothingHappens) {
  struct Case {
    const char* command;
    json args;
    const char* text;
  };
  const Case cases[] = {
      {"add_path", json::object(), "command add_path needs the argument path as a string"},
      {"add_path", {{"path", 5}}, "command add_path needs the argument path as a string"},
      {"remove_path",
       {{"path", nullptr}},
       "command remove_path needs the argument path as a string"},
      {"set_share", {{"share", "true"}}, "command set_share needs the argument share as a boolean"},
      {"set_staging",
       {{"staging", 1}},
       "command set_staging needs the argument staging as a boolean"},
      {"set_auto_update",
       {{"auto_update", true}},
       "command set_auto_update needs the argument autoUpdate as a boolean"},
      {"set_autostart",
       {{"enabled", "yes"}},
       "command set_autostart needs the argument enabled as a boolean"},
      {"set_share", json::array({true}), "command set_share needs the argument share as a boolean"},
      // Longer than any path the system takes: never queued, whatever its size.
      {"add_path",
       {{"path", "/" + std::string(4096, 'x')}},
       "That folder's path is longer than 4096 characters; it was not added"},
  };
  for (const auto& c : cases) {
    Bridge bridge;
    auto call = invoke(bridge.services, c.command, c.args);
    EXPECT_TRUE(call.handled) << c.command;
    ASSERT_TRUE(call.answered()) << c.command;
    EXPECT_EQ(call.get(), PageReply(std::unexpected(c.text))) << c.command;
    EXPECT_TRUE(bridge.received().empty()) << c.command;
    EXPECT_EQ(bridge.autostart->calls, 0) << c.command;
  }
}

// Name matching is exact: other case, dashes, a trailing blank or an empty name are not handled,
// and their reply callback never runs.
TEST(InvokeHandler, OtherNamesAreNotHandled) {
  for (const char* name : {"Status", "SYNC_NOW", "sync-now", "quit", "status ", ""}) {
    Bridge bridge;
    auto call = invoke(bridge.services, name);
    EXPECT_FALSE(call.handled) << name;
    EXPECT_FALSE(call.answered()) << name;
    EXPECT_TRUE(bridge.received().empty()) << name;
  }
}

// Before any publish the status is null; after two publishes it is the later one. A path holding
// byte 0xff cannot become JSON, so the reply is a rejection with the same text status_to_json
// gives.
TEST(InvokeHandler, StatusAnswersTheLatestPublishedStatus) {
  Bridge bridge;
  EXPECT_EQ(invoke(bridge.services, "status").get(), PageReply("null"));

  Status first;
  first.account = "first";
  Status latest;
  latest.signed_in = true;
  latest.paths = {"/games/wow"};
  bridge.services.shared->set_status(first);
  bridge.services.shared->set_status(latest);
  EXPECT_EQ(invoke(bridge.services, "status").get(), status_to_json(latest));

  Status bad;
  bad.paths = {"/games/\xff"};
  bridge.services.shared->set_status(bad);
  auto reply = invoke(bridge.services, "status").get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), status_to_json(bad).error());
}

TEST(InvokeHandler, WorkerCommandsAnswerNullOnceTheWorkerHasEnded) {
  Bridge bridge;
  // Replacing the receiver drops the one whose sender the services hold, so later sends have no
  // one to reach.
  bridge.worker = sync::channel<Command>().second;  // the worker's end is gone
  EXPECT_EQ(invoke(bridge.services, "sync_now").get(), PageReply("null"));
  EXPECT_EQ(invoke(bridge.services, "add_path", {{"path", "/x"}}).get(), PageReply("null"));
}

// The query asks the registrar each time, so a change made by hand shows at once. A failing query
// answers false rather than an error, while a failing set passes the registrar's text on. Neither
// touches the worker channel.
TEST(InvokeHandler, AutostartFollowsTheRegistrar) {
  Bridge bridge;
  auto& autostart = *bridge.autostart;
  EXPECT_EQ(invoke(bridge.services, "autostart").get(), PageReply("false"));
  EXPECT_EQ(invoke(bridge.services, "set_autostart", {{"enabled", true}}).get(), PageReply("null"));
  EXPECT_TRUE(autostart.on);
  EXPECT_EQ(invoke(bridge.services, "autostart").get(), PageReply("true"));

  autostart.on = false;  // removed by hand
  EXPECT_EQ(invoke(bridge.services, "autostart").get(), PageReply("false"));

  autostart.on = true;
  EXPECT_EQ(invoke(bridge.services, "set_autostart", {{"enabled", false}}).get(),
            PageReply("null"));
  EXPECT_FALSE(autostart.on);

  autostart.on = true;
  autostart.failure = "Permission denied";
  EXPECT_EQ(invoke(bridge.services, "autostart").get(), PageReply("false"));
  EXPECT_EQ(invoke(bridge.services, "set_autostart", {{"enabled", false}}).get(),
            PageReply(std::unexpected("Permission denied")));
  EXPECT_TRUE(bridge.received().empty());
}

// With NoSelfUpdate, update_ready answers null while check_update and install_update are both
// refused with its refusal text.
TEST(InvokeHandler, UpdateCommandsWithoutSelfUpdate) {
  Bridge bridge;
  const PageReply refused = std::unexpected(NoSelfUpdate::kRefusal);
  EXPECT_EQ(invoke(bridge.services, "update_ready").get(), PageReply("null"));
  EXPECT_EQ(invoke(bridge.services, "check_update").get(), refused);
  EXPECT_EQ(invoke(bridge.services, "install_update").get(), refused);
}

// An update service that answers a check only when told to.
class ManualUpdates final : public UpdateService {
 public:
  // Handed back as is by ready_update_info, so the test sets what update_ready answers.
  UpdateInfoJson ready;
  // Keeps the check's callback, so the test chooses when and with what the check ends.
  std::function<void(std::expected<UpdateInfoJson, std::string>)> pending;

  UpdateInfoJson ready_update_info() override { return ready; }
  void check_and_download(
      std::function<void(std::expected<UpdateInfoJson, std::string>)> done) override {
    pending = std::move(done);
  }
  // Answers at once with a failure, to show an installer error reaches the page as a rejection.
  void install_update(std::function<void(std::expected<void, std::string>)> done) override {
    done(std::unexpected("installer failed"));
  }
};

TEST(InvokeHandler, UpdateCommandsPassOnTheServiceAnswers) {
  auto updates = std::make_shared<ManualUpdates>();
  Bridge bridge(updates);
  updates->ready = R"({"version":"0.3.0"})";
  EXPECT_EQ(invoke(bridge.services, "update_ready").get(), PageReply(R"({"version":"0.3.0"})"));
  EXPECT_EQ(invoke(bridge.services, "install_update").get(),
            PageReply(std::unexpected("installer failed")));

  // A found update is passed on as its JSON, an empty UpdateInfoJson as null, and a failed check
  // as a rejection with its text.
  const std::pair<std::expected<UpdateInfoJson, std::string>, PageReply> checks[] = {
      {UpdateInfoJson(R"({"version":"0.4.0"})"), PageReply(R"({"version":"0.4.0"})")},
      {UpdateInfoJson(), PageReply("null")},
      {std::unexpected("offline"), PageReply(std::unexpected("offline"))},
  };
  for (const auto& [outcome, reply] : checks) {
    auto call = invoke(bridge.services, "check_update");
    EXPECT_TRUE(call.handled);
    // The reply waits for the service's callback, so the call is still open here.
    EXPECT_FALSE(call.answered()) << "answers when the check ends";
    ASSERT_TRUE(updates->pending);
    // Clearing pending while calling it lets the next round's ASSERT prove that a new check was
    // started.
    std::exchange(updates->pending, nullptr)(outcome);
    EXPECT_EQ(call.get(), reply);
  }
}

}  // namespace
}  // namespace tallowmarch::app
