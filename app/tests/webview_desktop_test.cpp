/*
 * Drives a real main window and its web view in the GTK event loop and checks the bridge between
 * the page and the program: page calls posted through the message handler, built-in commands,
 * events pushed to the page, the folder dialog, the content policy, navigation, links and closing.
 * Most tests share one window, created once for the suite with a FakeProgram whose handlers record
 * what reaches the program, so state such as the recorded calls carries over from test to test.
 * Scripts run through run_script, and the helpers wait for their answers by spinning the default
 * main context with spin_until.
 */
#include "gtk/main_window.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/policy.hpp"
#include "config/window.hpp"
#include "support/patience.hpp"
#include "support/x_windows.hpp"

namespace tallowmarch::app {
namespace {

using nlohmann::json;
using ScriptResult = std::expected<std::string, std::string>;

// Runs the event loop until `done` holds; false when `limit` passed first.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = testing::kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // This timer does nothing, but it wakes the blocking iteration below every 20 ms, so the
  // deadline and `done` are checked again even when no other event arrives.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked once before spinning, so a condition that already holds returns true without running
  // the loop.
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  // Removed on both outcomes, so the timer does not keep firing into later tests.
  g_source_remove(tick);
  return met;
}

void spin_for(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  // The limit is twice the time, so spin_until's own deadline cannot end the wait before `end`;
  // the condition only turns true once `end` has passed.
  spin_until([&] { return std::chrono::steady_clock::now() >= end; }, time * 2);
}

ScriptResult run(MainWindow& window, const std::string& body) {
  std::optional<ScriptResult> result;
  // The callback stores either the script's value as JSON text or an error text.
  window.run_script(body, [&](ScriptResult r) { result = std::move(r); });
  // A script that never answers within the patience limit becomes an error instead of a hang.
  if (!spin_until([&] { return result.has_value(); })) return std::unexpected("script timed out");
  return *result;
}

json run_json(MainWindow& window, const std::string& body) {
  const ScriptResult result = run(window, body);
  EXPECT_TRUE(result.has_value()) << result.error();
  // On a failed script the expectation records the error and a null JSON is returned, so later
  // comparisons fail instead of parse throwing.
  return result ? json::parse(*result) : json();
}

// What the page's bridge module does: post {command, args}, get JSON text.
std::string page_call_script(std::string_view command, const json& args) {
  // Command and arguments are JSON-encoded with dump, which makes them valid script literals
  // whatever characters they hold, and doubled braces are literal braces for fmt. The reply or the
  // rejection message is wrapped in an object, so outcome_of can tell which way the call settled.
  return fmt::format(
      "try {{ return {{reply: await window.webkit.messageHandlers.tallowmarch.postMessage("
      "{{command: {}, args: {}}})}}; }} catch (e) {{ return {{rejected: e.message}}; }}",
      json(std::string(command)).dump(), args.dump());
}

struct PageOutcome {
  std::optional<std::string> reply;     // the JSON text it resolved with
  std::optional<std::string> rejected;  // the text it rejected with
};

PageOutcome outcome_of(const ScriptResult& result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  // A failed script yields an empty object, so both fields stay unset.
  const json outcome = result ? json::parse(*result) : json::object();
  PageOutcome out;
  if (outcome.contains("reply")) out.reply = outcome["reply"].get<std::string>();
  if (outcome.contains("rejected")) out.rejected = outcome["rejected"].get<std::string>();
  return out;
}

PageOutcome page_call(MainWindow& window, std::string_view command, const json& args = {}) {
  // The default argument is a null JSON; it is replaced by an empty object, so the page sends
  // args: {} and not null.
  return outcome_of(run(window, page_call_script(command, args.is_null() ? json::object() : args)));
}

// A page call without arguments and how it settles.
struct CallCase {
  std::string_view command;
  std::optional<std::string> reply;
  std::optional<std::string> rejected;
};

// Both fields are compared, so a case expecting a reply also fails when the call rejected, and the
// other way round.
void expect_outcomes(MainWindow& window, std::span<const CallCase> cases) {
  for (const CallCase& c : cases) {
    const PageOutcome outcome = page_call(window, c.command);
    EXPECT_EQ(outcome.reply, c.reply) << c.command;
    EXPECT_EQ(outcome.rejected, c.rejected) << c.command;
  }
}

// The program side of the tests: a few commands with known behaviour.
struct FakeProgram {
  // Guards `calls`; the tests take it before reading the list.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<WindowEvent::Kind> window_events;
  // While true, every close request is vetoed, which keeps the suite's shared window alive.
  bool prevent_close = true;
  std::vector<std::string> opened_externally;

  // Records every call, handled or not. False means the command is unknown, and the window then
  // rejects the page call with "command … not found", as the first test checks.
  bool invoke(PageCall call) {
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(call.command, call.args);
    }
    if (call.command == "echo") {
      // The JSON text the page's promise resolves with.
      call.respond(json{{"received", call.args}}.dump());
    } else if (call.command == "sign_out") {
      // An error text makes the page call reject with that message.
      call.respond(std::unexpected(std::string("Not signed in")));
    } else if (call.command == "from_thread") {
      // The responder is moved into a detached thread that answers after 50 ms, so an answer given
      // off the main thread must still reach the page.
      std::thread([respond = std::move(call.respond)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        respond(R"("answered from a worker")");
      }).detach();
    } else if (call.command == "forgotten") {
      // Handled, and the responder dropped without an answer.
    } else {
      return false;
    }
    return true;
  }

  MainWindow::Handlers handlers() {
    // The lambdas capture `this`, so the program must outlive any window built from these
    // handlers.
    return {
        .on_event =
            [this](WindowEvent& event) {
              window_events.push_back(event.kind);
              if (prevent_close) event.prevent_close();
            },
        .invoke = [this](PageCall call) { return invoke(std::move(call)); },
        .open_external = [this](std::string url) { opened_externally.push_back(std::move(url)); }};
  }
};

// Emitted before the page has loaded; the events test expects it first among what the page
// received.
constexpr std::string_view kEarlyPayload = R"({"early":true})";

class WebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One window serves the whole suite. Its visibility is recorded before show, so a later test
    // can check that it was created hidden.
    program_ = new FakeProgram;
    auto created = MainWindow::create(nullptr, kMainWindow, embedded_pages(), program_->handlers());
    ASSERT_TRUE(created.has_value()) << created.error();
    // release takes the window out of the returned holder, and TearDownTestSuite deletes it.
    window_ = created->release();
    visible_at_creation_ = gtk_widget_get_visible(GTK_WIDGET(window_->gtk_window()));
    // Before the page has loaded: it waits for the load to finish.
    window_->emit("early", std::string(kEarlyPayload));
    window_->show();
    // Loading is done once the document is complete and the bundle's module script has set its
    // flag. Each poll is itself a script awaited with run, nested inside this spin.
    ASSERT_TRUE(spin_until([] {
      const ScriptResult ready = run(*window_,
                                     "return document.readyState === 'complete' && "
                                     "window.moduleScriptRan === true;");
      return ready && *ready == "true";
    })) << "the page did not load: "
        << run(*window_, "return [document.readyState, location.href];").value_or("no answer");
  }
  static void TearDownTestSuite() {
    // The window goes first, because its handlers point into the program.
    delete window_;
    delete program_;
  }

  static inline FakeProgram* program_ = nullptr;
  static inline MainWindow* window_ = nullptr;
  static inline bool visible_at_creation_ = true;
};

TEST_F(WebView, ProgramCommandsReachInvokeAndSettleThePageCall) {
  const PageOutcome echoed =
      page_call(*window_, "echo", {{"path", "C:\\Games\\Wow"}, {"enabled", true}, {"n", 3}});
  ASSERT_TRUE(echoed.reply) << echoed.rejected.value_or("");
  EXPECT_EQ(json::parse(*echoed.reply),
            (json{{"received", {{"path", "C:\\Games\\Wow"}, {"enabled", true}, {"n", 3}}}}));
  {
    std::lock_guard lock(program_->mutex);
    ASSERT_FALSE(program_->calls.empty());
    EXPECT_EQ(program_->calls.back().first, "echo");
    EXPECT_EQ(program_->calls.back().second["enabled"], true);
  }

  // A dropped responder still settles the page call with a rejection, and "Sign_Out" shows that
  // names are matched with their case.
  const CallCase cases[] = {
      {"sign_out", std::nullopt, "Not signed in"},
      {"from_thread", R"("answered from a worker")", std::nullopt},
      {"forgotten", std::nullopt, "forgotten ended without an answer"},
      {"no_such_command", std::nullopt, "command no_such_command not found"},
      {"Sign_Out", std::nullopt, "command Sign_Out not found"},
  };
  expect_outcomes(*window_, cases);
}

TEST_F(WebView, AMessageThatIsNotACallIsRejected) {
  // A bare string is not a call object, so it is rejected with the call's expected shape.
  const json outcome = run_json(*window_, R"(
    try { await window.webkit.messageHandlers.tallowmarch.postMessage('status'); return 'resolved'; }
    catch (e) { return e.message; })");
  EXPECT_EQ(outcome, "a page call is an object {command: string, args: object}");
}

TEST_F(WebView, OnlyTheTopFramesWholeNamesReachTheProgram) {
  // Calls accumulate over the suite, so the count is taken before the refused calls and compared
  // after them.
  std::size_t calls_before = 0;
  {
    std::lock_guard lock(program_->mutex);
    calls_before = program_->calls.size();
  }
  // A name is compared whole: what follows a NUL is part of it.
  using namespace std::string_view_literals;
  // Each name holds a NUL or a newline and is rejected before any lookup, so "echo\0evil" is never
  // taken for echo.
  const CallCase cases[] = {
      {"echo\0evil"sv, std::nullopt, "a page call's command is a name without control characters"},
      {"app.version\0.x"sv, std::nullopt,
       "a page call's command is a name without control characters"},
      {"echo\n", std::nullopt, "a page call's command is a name without control characters"},
  };
  for (const CallCase& c : cases) {
    const PageOutcome outcome = outcome_of(
        run(*window_,
            fmt::format("try {{ return {{reply: await window.webkit.messageHandlers.tallowmarch"
                        ".postMessage({{command: {}, args: {{}}}})}}; }} catch (e) {{ return "
                        "{{rejected: e.message}}; }}",
                        json(std::string(c.command)).dump())));
    EXPECT_EQ(outcome.reply, c.reply) << json(std::string(c.command)).dump();
    EXPECT_EQ(outcome.rejected, c.rejected) << json(std::string(c.command)).dump();
  }

  // Frames inside the page have the handler too; their calls are refused.
  const json frames = run_json(*window_, R"(
    const results = {};
    for (const [name, set] of [['blank', f => {}], ['srcdoc', f => { f.srcdoc = '<p>x</p>'; }]]) {
      const frame = document.createElement('iframe');
      set(frame);
      const loaded = new Promise(resolve => {
        frame.onload = resolve;
        setTimeout(resolve, 2000);
      });
      document.body.append(frame);
      await loaded;
      try {
        results[name] = {reply: await frame.contentWindow.webkit.messageHandlers.tallowmarch
                                      .postMessage({command: 'echo', args: {}})};
      } catch (e) {
        results[name] = {rejected: e.message};
      }
      frame.remove();
    }
    return results;)");
  EXPECT_EQ(frames, (json{{"blank", {{"rejected", "echo not allowed"}}},
                          {"srcdoc", {{"rejected", "echo not allowed"}}}}));
  {
    std::lock_guard lock(program_->mutex);
    // None of the refused calls reached invoke.
    EXPECT_EQ(program_->calls.size(), calls_before) << program_->calls.back().first;
  }
  // The top frame's calls still carry what tells them apart.
  EXPECT_TRUE(page_call(*window_, "echo").reply.has_value());
}

TEST_F(WebView, BuiltInsRunOnlyWhenGrantedAndImplemented) {
  // The window answers dotted names itself: two reply, most are refused as not allowed, and
  // app.identifier as not available in this build.
  const CallCase cases[] = {
      {"app.version", R"("0.2.0-beta.1")", std::nullopt},
      {"app.name", R"("Tallowmarch")", std::nullopt},
      {"window.show", std::nullopt, "window.show not allowed"},
      {"window.close", std::nullopt, "window.close not allowed"},
      {"updater.check", std::nullopt, "updater.check not allowed"},
      {"opener.open_url", std::nullopt, "opener.open_url not allowed"},
      {"app.identifier", std::nullopt, "app.identifier is not available in this build"},
  };
  expect_outcomes(*window_, cases);
  std::lock_guard lock(program_->mutex);
  // No built-in reached invoke: no command recorded over the suite contains a dot.
  for (const auto& [command, args] : program_->calls)
    EXPECT_EQ(command.find('.'), std::string::npos);
}

GtkFileChooser* open_chooser() {
  // Polls the toplevel windows until a visible file chooser dialog appears, and returns null when
  // patience runs out. Only the list is freed, not the windows in it.
  GtkFileChooser* found = nullptr;
  spin_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_FILE_CHOOSER(w->data);
      }
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

bool selected(GtkFileChooser* chooser, const std::filesystem::path& path) {
  // A newly allocated name, or null when nothing is selected; it is freed after the comparison.
  char* name = gtk_file_chooser_get_filename(chooser);
  const bool same = name != nullptr && path == name;
  g_free(name);
  return same;
}

bool select_and_wait(GtkFileChooser* chooser, const std::filesystem::path& path) {
  bool changed = false;
  // Connected before the filename is set, so a change that comes at once is not missed. The flag
  // is cleared on each change because the dialog may pass through other selections before it
  // reaches `path`.
  const gulong handler = g_signal_connect_swapped(
      chooser, "selection-changed", G_CALLBACK(+[](bool* flag) { *flag = true; }), &changed);
  const bool asked = gtk_file_chooser_set_filename(chooser, path.c_str());
  const bool done = asked && spin_until([&] {
                      if (!changed) return false;
                      changed = false;
                      return selected(chooser, path);
                    });
  // Disconnected before returning, since the handler points at the local flag.
  g_signal_handler_disconnect(chooser, handler);
  return done;
}

TEST_F(WebView, TheFolderDialogAnswersWithTheChosenFolderOrNull) {
  // HOME must be set; the test folders are made under it.
  const std::filesystem::path home = std::getenv("HOME");
  struct Case {
    std::optional<std::filesystem::path> chosen;  // none: cancelled
    PageOutcome outcome;
  };
  // A folder with a non-ASCII name must come back as its JSON-encoded path, a cancel answers the
  // JSON text null, and a path with a byte that is not valid UTF-8 makes the call reject.
  const Case cases[] = {
      {home / "World of Warcraft é", {json((home / "World of Warcraft é").string()).dump(), {}}},
      {std::nullopt, {"null", {}}},
      {home / "not\xffUTF-8", {{}, "the chosen path is not valid UTF-8"}},
  };
  for (const Case& c : cases) {
    // The chooser can only select a folder that exists.
    if (c.chosen) std::filesystem::create_directories(*c.chosen);
    std::optional<ScriptResult> result;
    // Started without waiting: the call settles only when the dialog answers, and the dialog is
    // driven by the steps below.
    window_->run_script(
        page_call_script("dialog.open", {{"directory", true}, {"title", "Add game folder"}}),
        [&](ScriptResult r) { result = std::move(r); });
    GtkFileChooser* chooser = open_chooser();
    ASSERT_NE(chooser, nullptr) << "no folder chooser opened";
    // One at a time: a second call while it is open opens nothing.
    EXPECT_EQ(page_call(*window_, "dialog.open", {{"directory", true}}).rejected,
              "A folder dialog is already open");
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add game folder");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), window_->gtk_window());
    if (c.chosen) {
      // The dialog selects the folder once it has listed its parent, later;
      // answered before that, it would answer with the folder it shows.
      ASSERT_TRUE(select_and_wait(chooser, *c.chosen)) << "the dialog did not select the folder";
    }
    // Accept when a folder was chosen, cancel for the null case.
    gtk_dialog_response(GTK_DIALOG(chooser), c.chosen ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
    const PageOutcome outcome = outcome_of(*result);
    EXPECT_EQ(outcome.reply, c.outcome.reply);
    EXPECT_EQ(outcome.rejected, c.outcome.rejected);
  }
}

TEST_F(WebView, EventsReachThePageWithTheirPayloadIntact) {
  // Escaped quotes, a backslash and multi-byte characters, all of which must arrive byte for byte.
  const std::string payload =
      "{\"text\":\"a \\\"quote\\\", a \\\\ backslash, \xE2\x80\xA8 and é\"}";
  // Emitted from another thread, so emit must work off the main thread.
  std::thread emitter([&] { window_->emit("status", payload); });
  emitter.join();
  // The name holds quotes and a closing script tag, which must not break the script that delivers
  // the event.
  window_->emit("it's \"odd\" </script>", "null");
  ASSERT_TRUE(spin_until([] {
    const ScriptResult count = run(*window_, "return window.receivedEvents.length;");
    // Three: the early event from set-up plus the two emitted here.
    return count && *count == "3";
  }));
  EXPECT_EQ(run_json(*window_, "return window.receivedEvents;"),
            json::array({json::array({"early", kEarlyPayload}), json::array({"status", payload}),
                         json::array({"it's \"odd\" </script>", "null"})}));
}

// Each violation names the policy in force: the one the document's
// Content-Security-Policy header carried.
TEST_F(WebView, TheServedPolicyAdmitsOnlyTheBundle) {
  // The inline script must have been blocked and the bundled module must have run.
  EXPECT_EQ(
      run_json(*window_, "return [window.inlineScriptRan === undefined, window.moduleScriptRan];"),
      (json{true, true}));
  EXPECT_EQ(run_json(*window_, R"(
    try { await fetch('https://example.net/'); return 'fetched'; } catch (e) { return 'blocked'; })"),
            "blocked");
  EXPECT_EQ(run_json(*window_, R"(
    return await new Promise((resolve) => {
      const image = document.createElement('img');
      image.onload = () => resolve('loaded');
      image.onerror = () => resolve('blocked');
      image.src = 'http://127.0.0.1:1/x.png';
      document.body.append(image);
    });)"),
            "blocked");
  // The inline script's report may come before the page's listener exists.
  const std::string violations =
      "return window.policyViolations.filter(([, blocked]) => blocked !== 'inline')";
  // The two expected reports are the fetch's connect-src and the image's img-src. The filter drops
  // the inline script's report, whose arrival time is not fixed.
  ASSERT_TRUE(spin_until([&] {
    const ScriptResult n = run(*window_, violations + ".length;");
    return n && *n == "2";
  }));
  // Each report carries the policy text, which must equal what served_content_security_policy
  // builds from the embedded pages' script hashes.
  const std::string policy = served_content_security_policy(embedded_pages().script_hashes);
  EXPECT_EQ(run_json(*window_, violations + ";"),
            json::array({json::array({"connect-src", "https://example.net/", policy}),
                         json::array({"img-src", "http://127.0.0.1:1/x.png", policy})}));
}

TEST_F(WebView, NavigationAwayFromThePageIsRefused) {
  // The script only sets location; the 500 ms spin gives any navigation time to happen before the
  // address is read.
  run(*window_, "location.href = 'https://example.net/'; return null;");
  spin_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run_json(*window_, "return location.href;"), "tallowmarch://localhost/index.html");
}

// A real click, so that WebKit sees the player's gesture.
void click_page_at(MainWindow& window, int x, int y) {
  // The view is the window's child. Its GdkWindow origin is in screen coordinates, so x and y
  // count from the view's top-left corner.
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window.gtk_window()));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &origin_x, &origin_y);
  ASSERT_TRUE(testing::click_at(origin_x + x, origin_y + y));
}

TEST_F(WebView, AWebLinkThePlayerFollowsOpensOutsideTheView) {
  // A new-window link and a same-frame link must both go to open_external and leave the view on
  // its page.
  for (const std::string_view target : {"_blank", "_self"}) {
    program_->opened_externally.clear();
    run(*window_, fmt::format(R"(
      const link = document.createElement('a');
      link.href = 'https://example.net/news';
      link.target = '{}';
      link.textContent = 'news';
      link.style = 'position: fixed; left: 0; top: 0; width: 200px; height: 100px; display: block';
      document.body.append(link);
      return null;)",
                              target));
    // Time for the link to be laid out before the click. It covers the top-left 200 by 100 pixels,
    // so (50, 50) lands on it.
    spin_for(std::chrono::milliseconds(100));
    click_page_at(*window_, 50, 50);
    EXPECT_TRUE(spin_until([] { return !program_->opened_externally.empty(); })) << target;
    EXPECT_EQ(program_->opened_externally, std::vector<std::string>{"https://example.net/news"});
    // Removing the link keeps the next round's link the only anchor on the page.
    EXPECT_EQ(run_json(*window_, "document.querySelector('a').remove(); return location.href;"),
              "tallowmarch://localhost/index.html");
  }
}

TEST_F(WebView, OpensHiddenAtItsSizeAndShowsItselfWhenAsked) {
  // Recorded in set-up, before the first show.
  EXPECT_FALSE(visible_at_creation_);
  GtkWindow* window = window_->gtk_window();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_STREQ(gtk_window_get_title(window), "Tallowmarch");
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  int min_width = 0, min_height = 0;
  gtk_widget_get_size_request(view, &min_width, &min_height);
  EXPECT_EQ(min_width, 600);
  EXPECT_EQ(min_height, 420);
  EXPECT_EQ(gtk_widget_get_allocated_width(view), 760);
  EXPECT_EQ(gtk_widget_get_allocated_height(view), 640);
  window_->hide();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  window_->show();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

TEST_F(WebView, APreventedCloseKeepsTheWindow) {
  program_->window_events.clear();
  // Asks for a close as the window's close button would; FakeProgram vetoes it.
  gtk_window_close(window_->gtk_window());
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(program_->window_events, std::vector{WindowEvent::Kind::CloseRequested});
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->gtk_window())));
  // The page still answers after the vetoed close.
  EXPECT_EQ(page_call(*window_, "app.version").reply, R"("0.2.0-beta.1")");
}

TEST(WebViewClose, ACloseNotPreventedDestroysTheWindow) {
  // A window of its own, so destroying it leaves the suite's shared window alone.
  FakeProgram program;
  program.prevent_close = false;
  auto window = MainWindow::create(nullptr, kMainWindow, embedded_pages(), program.handlers());
  ASSERT_TRUE(window.has_value()) << window.error();
  (*window)->show();
  bool destroyed = false;
  // The flag is set when GTK destroys the window.
  g_signal_connect_swapped((*window)->gtk_window(), "destroy",
                           G_CALLBACK(+[](bool* flag) { *flag = true; }), &destroyed);
  gtk_window_close((*window)->gtk_window());
  EXPECT_TRUE(spin_until([&] { return destroyed; }));
  EXPECT_EQ(program.window_events, std::vector{WindowEvent::Kind::CloseRequested});
  (*window)->show();  // does nothing once the window is gone
  std::optional<ScriptResult> result;
  (*window)->run_script("return 1;", [&](ScriptResult r) { result = std::move(r); });
  // Once the window is gone, run_script calls back at once with an error: the result is set
  // without any spinning.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST_F(WebView, Screenshot) {
  // TALLOWMARCH_ARTEFACTS must name where the screenshot goes; without it the test fails.
  const char* artefacts = std::getenv("TALLOWMARCH_ARTEFACTS");
  ASSERT_NE(artefacts, nullptr);
  std::filesystem::create_directories(artefacts);
  // Gives pending drawing time to finish before the capture.
  spin_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(testing::screenshot(std::filesystem::path(artefacts) / "webview.png"));
}

}  // namespace
}  // namespace tallowmarch::app
