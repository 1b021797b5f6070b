// The program's hooks against a shell that records what it is asked to do.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tallowmarch/channel.hpp>

#include "bridge/shared.hpp"
#include "bridge_fakes.hpp"
#include "shell/program.hpp"

namespace tallowmarch::app {
namespace {

using ::testing::ElementsAre;

// Records each window, tooltip, emit and exit request as one string in `calls`, in the order made,
// so tests can compare the whole sequence with ElementsAre. Every single-instance call refuses or
// reports no holder. post runs its task at once on the calling thread. repeat fails the test,
// because no hook tested here may set a timer.
class RecordingShell final : public Shell {
 public:
  std::vector<std::string> calls;
  // What arguments() hands back: a command line of one entry, the program's path.
  std::vector<std::string> args{"/opt/tallowmarch/tallowmarch"};
  // What set_tray_tooltip returns; false acts as if the tray icon could not take the text.
  bool has_tray = true;
  // What tray_host_present reports to the hooks.
  bool host = true;
  // What main_window_hidden reports to the hooks.
  bool hidden = false;

  void show_main_window() override { calls.push_back("show"); }
  void hide_main_window() override { calls.push_back("hide"); }
  void show_main_window_minimized() override { calls.push_back("show minimised"); }
  bool main_window_hidden() const override { return hidden; }
  bool tray_host_present() const override { return host; }
  std::expected<void, std::string> build_tray(TraySpec) override { return {}; }
  bool set_tray_tooltip(std::string_view id, std::string text) override {
    calls.push_back("tooltip " + std::string(id) + " " + text);
    return has_tray;
  }
  void insert_tray_item(std::size_t, TrayMenuItem) override {}
  void remove_tray_item(std::string_view) override {}
  void emit(std::string_view name, std::string json) override {
    // Only the first 13 characters of the JSON are kept, so an expectation such as `{"share":true`
    // holds however the rest of the payload changes.
    calls.push_back("emit " + std::string(name) + " " + json.substr(0, 13));
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  bool release_single_instance() override { return false; }
  std::optional<int> single_instance_holder() override { return std::nullopt; }
  bool reclaim_single_instance() override { return false; }
  // Because the task runs before post returns, anything a hook posts is already in `calls` when
  // the hook returns.
  void post(std::function<void()> task) override { task(); }
  void repeat(std::chrono::milliseconds, std::function<bool()>) override {
    ADD_FAILURE() << "nothing here sets a timer";
  }
  const std::vector<std::string>& arguments() const override { return args; }
};

// The kind of each command the worker received, in order.
std::vector<std::size_t> received(sync::Receiver<Command>& rx) {
  // Drains the receiver with try_recv until it is empty, keeping each message's variant index;
  // tests compare against Command{...}.message.index() for the kinds they expect.
  std::vector<std::size_t> kinds;
  while (auto command = rx.try_recv()) kinds.push_back(command->message.index());
  return kinds;
}

TEST(ProgramHooks, CloseRequestHidesTheWindowAndKeepsIt) {
  Program program;
  RecordingShell shell;
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  // With a tray host present, a close request is stopped and the window is hidden instead, so it
  // can come back from the tray.
  on_window_event(program, shell, close);
  EXPECT_TRUE(close.close_prevented);
  WindowEvent other{WindowEvent::Kind::Other};
  // Any other window event leaves close_prevented false and adds no call, so `calls` ends with the
  // single "hide".
  on_window_event(program, shell, other);
  EXPECT_FALSE(other.close_prevented);
  EXPECT_THAT(shell.calls, ElementsAre("hide"));
}

TEST(ProgramHooks, WithoutATrayHostCloseQuitsAndAHiddenWindowComesBack) {
  // The test keeps the receiving end, so the commands the hooks send through Shared can be read
  // back with received().
  auto [tx, rx] = sync::channel<Command>();
  Program program;
  program.shared = std::make_shared<Shared>(tx);
  RecordingShell shell;
  shell.host = false;
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  on_window_event(program, shell, close);
  EXPECT_TRUE(close.close_prevented) << "the event loop ends, not the window";
  EXPECT_THAT(shell.calls, ElementsAre("exit 0"));
  EXPECT_THAT(received(rx), ElementsAre(Command{Command::Quit{}}.message.index()));

  // Each case fixes how the program started, whether the window is hidden now and whether a host
  // is present, with the calls on_tray_host_changed is expected to make.
  struct Case {
    bool started_hidden;
    bool hidden;
    bool present;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, true, false, {"show minimised"}},  // a start at log-in with no host
      {false, true, false, {"show"}},           // closed to the tray, then the host went
      {false, false, false, {}},                // already there
      {true, true, true, {}},                   // a host: hidden behind the tray icon
  };
  for (const Case& c : cases) {
    // A fresh Program and shell per case keeps one case's calls out of the next.
    Program hooks_of;
    hooks_of.started_hidden = c.started_hidden;
    RecordingShell host_shell;
    host_shell.hidden = c.hidden;
    host_shell.host = c.present;
    on_tray_host_changed(hooks_of, host_shell, c.present);
    // The three streamed flags name the failing case in the test output.
    EXPECT_EQ(host_shell.calls, c.calls) << c.started_hidden << c.hidden << c.present;
  }
}

TEST(ProgramHooks, OnlyALeftButtonReleaseShowsTheWindow) {
  using E = TrayIconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // Only the first case, a left-button click released, is expected to make a call; a press, other
  // buttons, double clicks and hover events make none.
  for (const Case& c : std::vector<Case>{
           {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
           {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
           {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
           {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
           {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
           {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
           {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
           {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
       }) {
    RecordingShell shell;
    on_tray_icon_event(shell, c.event);
    EXPECT_EQ(shell.calls.size(), c.shows ? 1u : 0u);
  }
}

TEST(ProgramHooks, TrayMenuItemsAndWhatEachDoes) {
  std::vector<std::string> ids, texts;
  for (const auto& item : tray_menu_items()) {
    ids.push_back(item.id);
    texts.push_back(item.text);
  }
  // The menu's order: open first, quit last.
  EXPECT_THAT(ids, ElementsAre("open", "sync", "quit"));
  EXPECT_THAT(texts, ElementsAre("Open Tallowmarch", "Sync now", "Quit"));

  auto [tx, rx] = sync::channel<Command>();
  Program program;
  program.shared = std::make_shared<Shared>(tx);
  program.updates = std::make_shared<NoSelfUpdate>();
  RecordingShell shell;
  // "nothing" and "update" are ids outside that menu; with NoSelfUpdate in place the expectations
  // below show neither makes a call or sends a command.
  for (const char* id : {"open", "sync", "nothing", "update", "quit"}) {
    on_tray_menu_event(program, shell, id);
  }
  // "open" shows the window and "quit" ends the loop with code 0; "sync" makes no shell call.
  EXPECT_THAT(shell.calls, ElementsAre("show", "exit 0"));
  // "sync" sends SyncNow and "quit" sends Quit, in that order.
  EXPECT_THAT(received(rx), ElementsAre(Command{Command::SyncNow{}}.message.index(),
                                        Command{Command::Quit{}}.message.index()));
}

TEST(ProgramHooks, SecondLaunchShowsTheWindow) {
  RecordingShell shell;
  on_second_instance(shell);
  EXPECT_THAT(shell.calls, ElementsAre("show"));
}

TEST(ShellPublisher, TooltipThenEventThenCopy) {
  auto [tx, rx] = sync::channel<Command>();
  auto shared = std::make_shared<Shared>(tx);
  std::promise<std::shared_ptr<Shared>> made;
  // The promise is fulfilled before the publisher is made, so its shared future is already ready
  // on the first publish.
  made.set_value(shared);
  RecordingShell shell;
  // Each publish sets the tooltip of the icon "main", then emits a "status" event, then stores a
  // copy in Shared, in that order.
  auto publisher = shell_publisher(shell, made.get_future().share());

  Status status;
  status.signed_in = false;
  publisher->publish(status);
  EXPECT_THAT(shell.calls, ElementsAre("tooltip main Tallowmarch: not signed in",
                                       "emit status {\"share\":true"));
  ASSERT_TRUE(shared->status().has_value());

  // Without a tray icon the event and the copy still follow the Status.
  shell.calls.clear();
  // The tooltip call now returns false, and the emit and the stored copy still follow.
  shell.has_tray = false;
  status.signed_in = true;
  publisher->publish(status);
  EXPECT_THAT(shell.calls, ElementsAre("tooltip main Tallowmarch: game not found",
                                       "emit status {\"share\":true"));
  EXPECT_TRUE(shared->status()->signed_in);

  // A path that is no text cannot go to the page; the tooltip and the copy
  // still follow the Status.
  shell.calls.clear();
  // A path that cannot be turned into text: no "status" event reaches the page, while the tooltip
  // shows the error and Shared still stores the Status.
  status.paths = {std::filesystem::path("/games/\xff")};
  status.error = "Couldn't write prices: disk full";
  publisher->publish(status);
  EXPECT_THAT(shell.calls,
              ElementsAre("tooltip main Tallowmarch: Couldn't write prices: disk full"));
  EXPECT_EQ(shared->status()->error, "Couldn't write prices: disk full");
}

TEST(DataFolder, FirstRunIsWhenStateCannotBeInspected) {
  // The folder name carries the process id so runs side by side do not share it; it is removed
  // before and after use.
  const auto root = std::filesystem::temp_directory_path() /
                    ("tallowmarch-first-run-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  // A folder that does not exist counts as a first run.
  EXPECT_TRUE(is_first_run(root / "absent"));
  // Once state.json exists in the folder, it is no longer a first run.
  std::ofstream(root / "state.json") << "{}";
  EXPECT_FALSE(is_first_run(root));
  // A data folder that is a file: state.json under it cannot be inspected.
  EXPECT_TRUE(is_first_run(root / "state.json"));
  std::filesystem::remove_all(root);

  ::setenv("XDG_DATA_HOME", "/tmp/data home", 1);
  auto folder = application_data_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, std::filesystem::path("/tmp/data home/app.tallowmarch.Tallowmarch"));
}

}  // namespace
}  // namespace tallowmarch::app
