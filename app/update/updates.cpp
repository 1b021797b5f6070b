/*
 * Runs update checks, downloads and installs, and reports them to the page as JSON events and to
 * the tray as a menu item. check_and_download returns a held update if there is one; otherwise it
 * asks the facility for a release, downloads it with progress events, verifies it and stores it in
 * Updates before announcing it. install_update takes the stored package out, installs it and
 * starts the program again. UpdateWorker owns the thread "updates", which runs posted tasks in
 * wait_and_work. That same wait is update_loop's sleep, so a posted task or a new Status ends a
 * pause early.
 */
#include "update/updates.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tallowmarch/log.hpp>

#include "config/log_targets.hpp"

namespace tallowmarch::app {
namespace {

constexpr std::string_view kUpdatesTarget = log_target::kUpdates;

// Takes anything testable and dereferenceable, such as std::optional; an empty value becomes JSON
// null, so its key stays in the output.
nlohmann::json optional_json(const auto& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

UpdateInfo info_of(const Release& release) {
  return {release.version, release.notes};
}

std::string check_failure(const std::string& error) {
  return fmt::format("Couldn't check for updates: {}", error);
}

// An install that returned success has not ended the process: the program
// starts itself again with the same arguments.
std::expected<void, std::string> restart(const Shell& shell) {
  std::vector<char*> argv;
  for (const auto& argument : shell.arguments()) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  // execv needs an argv array that ends in a null pointer.
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // execv returns only when it fails, so errno holds the reason here.
  return std::unexpected(fmt::format("couldn't restart Tallowmarch: {}", std::strerror(errno)));
}

}  // namespace

std::string to_json(const UpdateInfo& info) {
  nlohmann::ordered_json json;
  json["version"] = info.version;
  json["notes"] = optional_json(info.notes);
  return json.dump();
}

std::string to_json(const UpdateProgress& progress) {
  nlohmann::ordered_json json;
  json["version"] = progress.version;
  json["downloaded"] = progress.downloaded;
  json["total"] = optional_json(progress.total);
  return json.dump();
}

std::string to_json(const UpdateFailure& failure) {
  nlohmann::ordered_json json;
  json["error"] = failure.error;
  return json.dump();
}

std::optional<UpdateInfo> ready_update_info(Updates& updates) {
  std::lock_guard lock(updates.ready_lock);
  if (!updates.ready) return std::nullopt;
  // Only the release is copied out under the lock; the package stays held.
  return info_of(updates.ready->release);
}

std::expected<std::optional<UpdateInfo>, std::string> check_and_download(
    Shell& shell, Updates& updates, UpdaterFacility& facility) {
  // Held for the whole check, so a second caller waits here and then finds the first caller's
  // update on the next line.
  std::lock_guard check(updates.check_lock);
  if (auto held = ready_update_info(updates)) return held;

  auto found = facility.check();
  if (!found) return std::unexpected(check_failure(found.error()));
  // No newer release: the result is empty and no event is sent.
  if (!*found) return std::nullopt;
  Release release = **std::move(found);
  // A program that cannot write itself would download the package at every
  // check only to refuse it at the click.
  if (auto installable = facility.can_install(); !installable) {
    return std::unexpected(check_failure(installable.error()));
  }

  log::info(kUpdatesTarget, fmt::format("downloading Tallowmarch {}", release.version));
  // The page saw the download start; it learns that it ended without an update.
  const auto failed = [&shell](const std::string& error) {
    const std::string text = check_failure(error);
    shell.emit("update-failed", to_json(UpdateFailure{text}));
    return std::unexpected(text);
  };
  // Adds up chunk lengths, e.g. chunks of 4096 then 1000 bytes report 4096 then 5096; total is
  // passed through as the facility gives it.
  std::uint64_t downloaded = 0;
  auto package =
      facility.download(release, [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        emit_update_progress(shell, {release.version, downloaded, total});
      });
  if (!package) return failed(package.error());
  if (auto verified = facility.verify(release, *package); !verified) {
    return failed(verified.error());
  }
  if (auto takes = facility.check_package(*package); !takes) return failed(takes.error());

  const UpdateInfo info = info_of(release);
  {
    std::lock_guard lock(updates.ready_lock);
    // Stored before on_ready and "update", so a page that answers "update" by asking
    // ready_update_info finds it.
    updates.ready = Updates::Held{std::move(release), *std::move(package)};
  }
  {
    std::lock_guard lock(updates.on_ready_lock);
    // The worker constructor may install the callback while a page check is here, hence its own
    // lock.
    if (updates.on_ready) (*updates.on_ready)(shell, info);
  }
  shell.emit("update", to_json(info));
  return info;
}

void install_update(Shell& shell, Updates& updates, UpdaterFacility& facility, InstallDone done) {
  std::optional<Updates::Held> held;
  {
    std::lock_guard lock(updates.ready_lock);
    // Taken out rather than copied, so two installs cannot both use one package; after a failure
    // it is not put back.
    held = std::exchange(updates.ready, std::nullopt);
  }
  if (!held) return done(std::unexpected(std::string("No update is ready")));
  auto failed = [&](std::string error) {
    remove_update_menu_item(shell);
    shell.emit("update-failed", to_json(UpdateFailure{error}));
    done(std::unexpected(std::move(error)));
  };
  if (auto installed = facility.install(held->release, held->package); !installed) {
    return failed(installed.error());
  }
  auto restarted = restart(shell);
  // Reaching this line means execv did not replace the process, so this path ends as a failure
  // like a failed install.
  failed(restarted ? std::string("Tallowmarch was not restarted") : restarted.error());
}

void add_update_menu_item(Shell& shell, const UpdateInfo& info) {
  TrayMenuItem item{"update", fmt::format("Restart to update to {}", info.version)};
  // The task keeps a reference to shell, so shell must outlive the event loop's run of it.
  // Removing first keeps a single item when a newer update replaces an older one.
  shell.post([&shell, item = std::move(item)]() mutable {
    shell.remove_tray_item(item.id);
    shell.insert_tray_item(0, std::move(item));
  });
}

void remove_update_menu_item(Shell& shell) {
  shell.post([&shell] { shell.remove_tray_item("update"); });
}

void emit_update_progress(Shell& shell, const UpdateProgress& progress) {
  shell.emit("update-progress", to_json(progress));
}

void update_loop(Shell& shell, Updates& updates, UpdaterFacility& facility, const Shared& shared,
                 const UpdateClock& clock, std::stop_token stop) {
  // Due at once, so the first check runs at the first wake where a Status has auto_update on.
  auto due = clock.now();
  while (!stop.stop_requested()) {
    // Every wait is at most one pause, so a due check runs at the first wake
    // at or after its time, and a Status or a change of auto_update is seen
    // within a pause.
    if (clock.now() < due) {
      clock.sleep(kUpdatePause);
      continue;
    }
    const auto status = shared.status();
    if (!status || !status->auto_update) {
      clock.sleep(kUpdatePause);
      continue;
    }
    const auto began = clock.now();
    auto outcome = check_and_download(shell, updates, facility);
    if (stop.stop_requested()) return;  // a check cut short by the end says nothing
    // An update is ready; run() then only serves posted tasks.
    if (outcome && *outcome) return;
    if (outcome) {
      // Counted from the start of the check: a check that began at t and took 5 minutes is due
      // again at t+21,600 s; after a failure, at t+1,800 s.
      due = began + kUpdateAfterNothing;
    } else {
      log::warn(kUpdatesTarget, outcome.error());
      due = began + kUpdateAfterFailure;
    }
    clock.sleep(kUpdatePause);
  }
}

UpdateWorker::UpdateWorker(Shell& shell, std::shared_ptr<Updates> updates,
                           std::shared_ptr<UpdaterFacility> facility,
                           std::shared_ptr<Shared> shared)
    : shell_(shell),
      updates_(std::move(updates)),
      facility_(std::move(facility)),
      shared_(std::move(shared)) {
  if (shared_) {
    {
      std::lock_guard lock(updates_->on_ready_lock);
      updates_->on_ready = add_update_menu_item;
    }
    // Sets the flag that wait_and_work's predicate reads, ending a pause of update_loop early.
    shared_->watch_status([this] {
      std::lock_guard lock(lock_);
      new_status_ = true;
      woken_.notify_one();
    });
  }
  try {
    // Started last, since run() reads every other member; if it cannot start, start_error_ makes
    // post refuse.
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error& e) {
    start_error_ = e.what();
    log::warn(kUpdatesTarget, fmt::format("couldn't start the update thread: {}", e.what()));
  }
}

UpdateWorker::~UpdateWorker() {
  stop();
}

void UpdateWorker::stop() {
  {
    std::lock_guard lock(lock_);
    // Only the first call gets past here; later calls return at once.
    if (std::exchange(stopping_, true)) return;
  }
  // The watch is cleared before the join, so its callback no longer reaches this object while it
  // is torn down.
  if (shared_) shared_->watch_status(nullptr);
  facility_->stop();
  if (thread_.joinable()) {
    // request_stop also wakes a wait in wait_and_work, which takes the stop token.
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard lock(lock_);
  tasks_.clear();
}

bool UpdateWorker::post(std::function<void()> task) {
  std::lock_guard lock(lock_);
  // The thread never ran, so the caller must answer `done` itself.
  if (!start_error_.empty()) return false;
  // Returns true so the caller sends no error; the task is never run.
  if (stopping_) return true;  // dropped: the program is ending
  tasks_.push_back(std::move(task));
  woken_.notify_one();
  return true;
}

void UpdateWorker::run(std::stop_token stop) {
  (void)pthread_setname_np(pthread_self(), "updates");
  if (shared_) {
    const UpdateClock clock{
        [] { return std::chrono::steady_clock::now(); },
        [this, stop](std::chrono::seconds pause) { wait_and_work(stop, pause); }};
    update_loop(shell_, *updates_, *facility_, *shared_, clock, stop);
  }
  while (!stop.stop_requested()) wait_and_work(stop, std::nullopt);
}

void UpdateWorker::wait_and_work(std::stop_token stop, std::optional<std::chrono::seconds> pause) {
  std::deque<std::function<void()>> tasks;
  {
    std::unique_lock lock(lock_);
    const auto woken = [this] { return !tasks_.empty() || new_status_; };
    if (pause) {
      woken_.wait_for(lock, stop, *pause, woken);
    } else {
      woken_.wait(lock, stop, woken);
    }
    new_status_ = false;
    // Tasks are swapped out and run with the lock released, so a task may post without deadlock.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    // After the stop, the tasks still in the batch are dropped unanswered.
    if (stop.stop_requested()) return;
    task();
  }
}

UpdateInfoJson UpdateWorker::ready_update_info() {
  auto info = app::ready_update_info(*updates_);
  if (!info) return std::nullopt;
  return to_json(*info);
}

void UpdateWorker::check_and_download(
    std::function<void(std::expected<UpdateInfoJson, std::string>)> done) {
  const bool posted = post([this, done] {
    auto outcome = app::check_and_download(shell_, *updates_, *facility_);
    if (!outcome) return done(std::unexpected(outcome.error()));
    // No newer release is answered with an empty UpdateInfoJson, not an error.
    done(*outcome ? UpdateInfoJson(to_json(**outcome)) : UpdateInfoJson());
  });
  if (!posted) done(std::unexpected(check_failure(start_error_)));
}

void UpdateWorker::install_update(std::function<void(std::expected<void, std::string>)> done) {
  const bool posted =
      post([this, done] { app::install_update(shell_, *updates_, *facility_, done); });
  if (!posted) done(std::unexpected(fmt::format("couldn't start the install: {}", start_error_)));
}

}  // namespace tallowmarch::app
