/*
 * Wires the program's logic to a desktop shell. run answers the command line and checks the
 * version and the embedded pages. It then gathers the desktop's facilities and the instance lock,
 * hands hooks bound to one shared Program to the shell's event loop, and ends the workers when the
 * loop returns. setup runs inside the shell: it builds the tray, starts the engine and the update
 * worker, and decides whether the window shows. The status publisher is made before the engine it
 * feeds, so it reaches Shared through a future that setup fulfils only after the engine has
 * started.
 */
#include "shell/program.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <glib.h>

#include <tallowmarch/engine.hpp>
#include <tallowmarch/log.hpp>

#include "bridge/status_json.hpp"
#include "config/identity.hpp"
#include "config/log_targets.hpp"
#include "config/page_files.hpp"
#include "config/version.hpp"
#include "shell/command_line.hpp"
#include "shell/instance_lock.hpp"
#include "shell/tray_text.hpp"
#include "update/make_facility.hpp"
#include "update/self_replace.hpp"

namespace tallowmarch::app {
namespace {

constexpr std::string_view kTarget = log_target::kShell;
constexpr std::string_view kTrayId = "main";
constexpr std::string_view kUpdatesTarget = log_target::kUpdates;

class ShellPublisher final : public StatusPublisher {
 public:
  ShellPublisher(Shell& shell, std::shared_future<std::shared_ptr<Shared>> shared)
      : shell_(shell), shared_(std::move(shared)) {}

  void publish(Status status) override {
    shell_.set_tray_tooltip(kTrayId, tray_tooltip(status));
    // A status that cannot become JSON still updates the tooltip and Shared; only the page's event
    // is skipped, with a debug line.
    if (auto json = status_to_json(status)) {
      shell_.emit("status", *std::move(json));
    } else {
      log::debug(kTarget, fmt::format("the status event was not sent: {}", json.error()));
    }
    // get() blocks until setup has stored Shared right after Engine::start, so a pass that
    // publishes sooner waits here on the worker's thread.
    shared_.get()->set_status(std::move(status));
  }

 private:
  Shell& shell_;
  std::shared_future<std::shared_ptr<Shared>> shared_;
};

// Stands in for the autostart entry when the program cannot tell its own
// path: every change fails with the reason, the query says off.
class UnavailableAutostart final : public AutostartRegistrar {
 public:
  explicit UnavailableAutostart(std::string why) : why_(std::move(why)) {}
  Result<void> enable() override { return std::unexpected(CoreError::Message(why_)); }
  Result<void> disable() override { return std::unexpected(CoreError::Message(why_)); }
  // Answers false rather than an error, so the query succeeds while every change fails with the
  // stored reason.
  Result<bool> is_enabled() const override { return false; }

 private:
  std::string why_;
};

std::shared_ptr<AutostartRegistrar> autostart_registrar(Desktop& desktop) {
  auto executable = running_executable();
  if (!executable) {
    return std::make_shared<UnavailableAutostart>(
        fmt::format("the program's own path is unknown: {}", executable.error().display()));
  }
  // The entry is given the hidden argument, so a start through autostart is what started_hidden
  // later detects.
  return desktop.autostart_registrar(*executable,
                                     std::vector<std::string>{std::string(kHiddenArgument)});
}

// Installs an update over the running executable; none when the program
// cannot tell its own path (the updater then refuses to install).
std::shared_ptr<PackageInstaller> self_replacer(Shell& shell) {
  auto executable = running_executable();
  if (!executable) {
    log::warn(kUpdatesTarget, fmt::format("updates cannot be installed: the program's own path is "
                                          "unknown: {}",
                                          executable.error().display()));
    return nullptr;
  }
  // The replacer gets this start's arguments and the shell's single-instance hand-over, with the
  // shell taken as its SingleInstance.
  return std::make_shared<ExecutableReplacer>(*executable, shell.arguments(),
                                              single_instance_hand_over(shell));
}

std::expected<void, std::string> setup(Program& program, Shell& shell,
                                       std::shared_ptr<std::optional<Engine>> engine) {
  auto data_folder = application_data_folder();
  if (!data_folder) return std::unexpected(data_folder.error().display());
  // Read before the engine starts, because the engine's first save creates state.json and would
  // make every start look like a later one.
  const bool first_run = is_first_run(*data_folder);

  std::promise<std::shared_ptr<Shared>> shared_made;
  auto publisher = shell_publisher(shell, shared_made.get_future().share());

  if (auto tray = shell.build_tray(TraySpec{std::string(kTrayId), program.tray_icon_png,
                                            std::string(kProductName), tray_menu_items()});
      !tray) {
    return std::unexpected(tray.error());
  }

  // The worker thread "sync" loads state.json and reads the credential store
  // itself, so that the window and the page need not wait for them; the page
  // shows that it is starting until the first pass has published.
  try {
    // When starting throws, the argument is never built, so the optional stays empty; end_workers
    // checks for that, and the exception text becomes setup's error.
    engine->emplace(Engine::start(*data_folder, std::move(publisher)));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  program.shared = std::make_shared<Shared>((*engine)->sender());
  program.loop = &shell;
  shared_made.set_value(program.shared);
  // The installer replaces this program and hands the single-instance name
  // to the new build, so the updater is made once the shell is there.
  if (!program.updater) program.updater = make_updater_facility(self_replacer(shell));
  program.update_worker =
      std::make_shared<UpdateWorker>(shell, program.update_state, program.updater, program.shared);
  // The hooks use updates; update_worker keeps the same worker reachable for end_workers to stop.
  program.updates = program.update_worker;

  // A first run turns the entry on and ignores a failure; later starts only ask the entry to
  // follow this executable, logging a failure.
  if (first_run) {
    (void)program.autostart->enable();
  } else if (auto followed = program.autostart->follow_executable(); !followed) {
    log::warn(kTarget, fmt::format("the autostart entry could not follow this program: {}",
                                   followed.error().display()));
  }
  const bool hidden = started_hidden(shell.arguments());
  // Cases: a first run always shows the window, even with --hidden; a later start shows it unless
  // --hidden was passed.
  if (!(hidden && !first_run)) {
    shell.show_main_window();
  } else {
    // Stays hidden only where a tray host shows the icon to bring it back;
    // whether there is one is known a moment later (on_tray_host_changed).
    program.started_hidden = true;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> application_data_folder() {
  const char* data_home = g_get_user_data_dir();
  if (data_home == nullptr || *data_home == '\0') {
    return std::unexpected(CoreError::Message("the user's data folder is unknown"));
  }
  return std::filesystem::path(data_home) / kApplicationId;
}

// True both when status fails and when it reports no file, so only a state.json whose metadata was
// read counts as an earlier run.
bool is_first_run(const std::filesystem::path& data_folder) {
  std::error_code error;
  const auto status = std::filesystem::status(Engine::state_path(data_folder), error);
  return error || !std::filesystem::exists(status);
}

InstanceHandOver single_instance_hand_over(SingleInstance& guard) {
  // The three functions capture guard by reference, so the shell must outlive the returned
  // hand-over. The second compares the lock's recorded holder with a process id; the third
  // discards whether reclaiming worked.
  return {[&guard] { return guard.release_single_instance(); },
          [&guard](pid_t pid) { return guard.single_instance_holder() == pid; },
          [&guard] { (void)guard.reclaim_single_instance(); }};
}

std::vector<TrayMenuItem> tray_menu_items() {
  // These ids are what on_tray_menu_event matches. The id "update" is handled there but is not in
  // this menu.
  return {{"open", "Open Tallowmarch"}, {"sync", "Sync now"}, {"quit", "Quit"}};
}

std::unique_ptr<StatusPublisher> shell_publisher(
    Shell& shell, std::shared_future<std::shared_ptr<Shared>> shared) {
  return std::make_unique<ShellPublisher>(shell, std::move(shared));
}

void on_window_event(Program& program, Shell& shell, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  // Every close request is cancelled first. The window hides when a tray host can bring it back;
  // otherwise the quit path runs, with the warning logged once per Program.
  event.prevent_close();
  if (shell.tray_host_present()) {
    shell.hide_main_window();
    return;
  }
  // A hidden window with no tray icon would leave a process nobody can reach.
  if (!program.told_close_quits) {
    program.told_close_quits = true;
    log::warn(kTarget, "no tray host shows the tray icon: closing the window quits Tallowmarch");
  }
  on_tray_menu_event(program, shell, "quit");
}

void on_tray_host_changed(Program& program, Shell& shell, bool present) {
  // Acts only when the tray host goes away while the window is hidden, so the process stays
  // reachable. A start hidden through autostart comes back minimized once; the flag is cleared, so
  // later losses show the window normally.
  if (present || !shell.main_window_hidden()) return;
  if (std::exchange(program.started_hidden, false)) {
    shell.show_main_window_minimized();
  } else {
    shell.show_main_window();
  }
}

void on_tray_icon_event(Shell& shell, const TrayIconEvent& event) {
  // Only the release of the left button in a click opens the window; other buttons and presses do
  // nothing.
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up) {
    shell.show_main_window();
  }
}

void on_tray_menu_event(Program& program, Shell& shell, const std::string& item_id) {
  if (item_id == "update") {
    program.updates->install_update([](std::expected<void, std::string> installed) {
      if (!installed) log::warn(kTarget, fmt::format("update failed: {}", installed.error()));
    });
  } else if (item_id == "open") {
    shell.show_main_window();
  } else if (item_id == "sync") {
    // Unknown ids do nothing. Before setup has made Shared, sync does nothing and quit only stops
    // the loop; afterwards quit sends the engine Quit first.
    if (program.shared) program.shared->request_sync();
  } else if (item_id == "quit") {
    if (program.shared) program.shared->send(Command{Command::Quit{}});
    shell.exit(0);
  }
}

void end_workers(Program& program, std::chrono::milliseconds bound) {
  if (program.update_worker) program.update_worker->stop();
  // Both pointers are checked, so a Program whose setup never ran ends cleanly. An engine that
  // misses the bound is left to end with the process.
  if (program.engine && *program.engine && !(*program.engine)->stop_within(bound)) {
    log::warn(kTarget, "the sync pass did not end in time: Tallowmarch quits without it");
  }
}

void on_second_instance(Shell& shell) {
  shell.show_main_window();
}

ShellHooks program_hooks(std::shared_ptr<Program> program) {
  // The engine holder exists before setup, so end_workers finds it through program whether or not
  // setup started the engine.
  auto engine = program->engine = std::make_shared<std::optional<Engine>>();
  ShellHooks hooks;
  hooks.setup = [program, engine](Shell& shell) { return setup(*program, shell, engine); };
  hooks.on_window_event = [program](Shell& shell, WindowEvent& event) {
    on_window_event(*program, shell, event);
  };
  hooks.on_tray_host_changed = [program](Shell& shell, bool present) {
    on_tray_host_changed(*program, shell, present);
  };
  hooks.invoke = [program](PageCall call) {
    if (!program->page_called) {
      program->page_called = true;
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - program->started);
      log::debug(kTarget, fmt::format("first page call after {} ms since start", since.count()));
    }
    // The first page call logs its delay since run began. Calls arriving before setup has made
    // Shared answer false.
    if (!program->shared) return false;
    return invoke_handler(BridgeServices{program->shared, program->autostart, program->updates,
                                         program->opener, program->loop, program->sign_in_wait},
                          std::move(call));
  };
  hooks.on_second_instance = [](Shell& shell, const std::vector<std::string>&, const std::string&) {
    on_second_instance(shell);
  };
  hooks.on_tray_menu_event = [program](Shell& shell, const std::string& id) {
    on_tray_menu_event(*program, shell, id);
  };
  hooks.on_tray_icon_event = [](Shell& shell, const TrayIconEvent& event) {
    on_tray_icon_event(shell, event);
  };
  hooks.open_link = [program](const std::string& url) {
    if (auto opened = program->opener->open(url); !opened) {
      log::warn(kTarget, fmt::format("couldn't open {}: {}", url, opened.error()));
    }
  };
  return hooks;
}

int run(Desktop& desktop, int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // Answered before anything else: no window, no log set-up, nothing written.
  if (auto answer = command_line_answer(arguments)) {
    std::FILE* out = answer->exit_code == 0 ? stdout : stderr;
    std::fputs(answer->text.c_str(), out);
    // A failed flush turns a 0 into 1, for example --version written to a closed stdout; error
    // answers keep their own code.
    if (std::fflush(out) != 0 && answer->exit_code == 0) return 1;
    return answer->exit_code;
  }
  auto program = std::make_shared<Program>();
  program->started = std::chrono::steady_clock::now();
  log::configure_from_environment();

  // The application context: nothing of it may be wrong once a window exists.
  if (auto version = running_version(); !version) {
    std::fprintf(
        stderr, "Tallowmarch cannot start: its version \"%.*s\" is no semantic version: %s\n",
        static_cast<int>(kVersion.size()), kVersion.data(), version.error().display().c_str());
    return 1;
  }
  // Checked before any window, so an empty page set prints to stderr and returns 1.
  if (find_page_file(embedded_pages(), "/").file == nullptr) {
    std::fprintf(stderr, "Tallowmarch cannot start: the page files hold no index.html\n");
    return 1;
  }

  // The single-instance guard, the folder dialog and the window come with the
  // shell itself; then the autostart registrar and the URL opener. The updater
  // comes with setup, which gives it the shell to hand over to the new build.
  program->autostart = autostart_registrar(desktop);
  program->opener = desktop.url_opener();
  program->update_state = std::make_shared<Updates>();
  program->tray_icon_png = desktop.tray_icon_png();

  if (auto prepared = desktop.prepare_desktop(); !prepared) {
    std::fprintf(stderr, "error while running Tallowmarch: %s\n", prepared.error().c_str());
    return 1;
  }
  InstanceGuard guard;
  // With no known data folder the guard stays empty and the program starts without the lock.
  if (auto data_folder = application_data_folder()) {
    if (auto lock = InstanceLock::take(*data_folder)) {
      // The lock moves into a shared pointer so that release and reclaim act on one object.
      // reclaim takes the lock again and move-assigns it over the held one.
      auto held = std::make_shared<InstanceLock>(*std::move(lock));
      guard.release = [held] { return held->release(); };
      guard.reclaim = [held, folder = *data_folder] {
        auto again = InstanceLock::take(folder);
        if (!again) return false;
        *held = *std::move(again);
        return true;
      };
      guard.holder = [folder = *data_folder] { return InstanceLock::holder(folder); };
    } else if (lock.error().refusal == InstanceLock::Refusal::HeldElsewhere) {
      // Only marks the guard; no lock is held, and the shell receives the mark with the guard.
      guard.held_elsewhere = true;
    } else {
      // Without the lock nothing keeps a second engine off the data folder
      // where no session bus is shared.
      std::fprintf(stderr, "Tallowmarch cannot start: couldn't take the instance lock: %s\n",
                   lock.error().text.c_str());
      return 1;
    }
  }

  auto ran = desktop.run_shell(std::move(arguments), program_hooks(program), std::move(guard));
  // Runs whether the shell succeeded or failed, so the workers have ended before an error is
  // printed.
  end_workers(*program);
  if (!ran) {
    std::fprintf(stderr, "error while running Tallowmarch: %s\n", ran.error().c_str());
    return 1;
  }
  return *ran;
}

}  // namespace tallowmarch::app
