#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tallowmarch/engine.hpp>
#include <tallowmarch/error.hpp>

#include "bridge/invoke.hpp"
#include "desktop/desktop.hpp"
#include "desktop/shell.hpp"
#include "update/self_replace.hpp"
#include "update/updates.hpp"

namespace tallowmarch::app {

// The program from start to end on `desktop`: what `main` calls.
//
// `run` configures logging, checks the application context (a version that
// is no semantic version stops the program here, before any window), adds
// the shell's facilities (single-instance guard, autostart registrar, folder
// dialog, URL opener, updater), installs the hooks below and runs the event
// loop. Once the loop has stopped it ends the workers (end_workers) and
// returns the process's exit code; the caller ends the process with it.
int run(Desktop& desktop, int argc, char** argv);

// How long the end waits for a pass in flight, its save included.
inline constexpr std::chrono::seconds kEngineStopBound{5};

// What the hooks share: the facilities `run` adds, then what `setup` makes.
struct Program {
  std::chrono::steady_clock::time_point started;
  std::span<const std::uint8_t> tray_icon_png;  // the desktop's image of the tray icon
  std::shared_ptr<AutostartRegistrar> autostart;
  std::shared_ptr<UrlOpener> opener;
  std::shared_ptr<UpdaterFacility> updater;
  std::shared_ptr<Updates> update_state;
  std::shared_ptr<UpdateWorker> update_worker;    // made by setup, over the two above
  std::shared_ptr<UpdateService> updates;         // the worker, or a stand-in in tests
  std::shared_ptr<std::optional<Engine>> engine;  // made by program_hooks, started by setup
  std::shared_ptr<Shared> shared;                 // made by setup
  EventLoop* loop = nullptr;                      // set by setup: the shell's
  std::chrono::nanoseconds sign_in_wait = kSignInWait;
  bool page_called = false;
  bool started_hidden = false;    // set by setup: a later start through autostart
  bool told_close_quits = false;  // the warn line of a close without a tray host
};

// The data folder: the user's data folder joined with the application
// identifier. Not created here: the engine's first save does that.
Result<std::filesystem::path> application_data_folder();

// Whether this start is a first run: the metadata of state.json cannot be
// read, for whatever reason.
bool is_first_run(const std::filesystem::path& data_folder);

// The program's answers to the shell (setup, window, tray, second instance,
// page calls and links), bound to one Program, which keeps the engine that
// setup starts.
ShellHooks program_hooks(std::shared_ptr<Program> program);

// The end of the program, once the event loop has stopped: the update worker
// stops, then the engine, which may finish a pass in flight and its save
// within `bound`; one still running after it ends with the process.
void end_workers(Program& program, std::chrono::milliseconds bound = kEngineStopBound);

// The hooks one at a time, for tests.
void on_window_event(Program& program, Shell& shell, WindowEvent& event);
void on_tray_host_changed(Program& program, Shell& shell, bool present);
void on_tray_menu_event(Program& program, Shell& shell, const std::string& item_id);
void on_tray_icon_event(Shell& shell, const TrayIconEvent& event);
void on_second_instance(Shell& shell);

// The shell's single-instance guard as the installer hands it over.
InstanceHandOver single_instance_hand_over(SingleInstance& guard);

// The tray menu that setup builds, in order.
std::vector<TrayMenuItem> tray_menu_items();

// The shell's publisher: the tray tooltip, the event "status" and the copy in
// Shared, in that order, from the worker's thread.
std::unique_ptr<StatusPublisher> shell_publisher(
    Shell& shell, std::shared_future<std::shared_ptr<Shared>> shared);

}  // namespace tallowmarch::app
