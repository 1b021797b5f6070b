#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bridge/services.hpp"
#include "bridge/shared.hpp"
#include "desktop/shell.hpp"
#include "update/facility.hpp"

namespace tallowmarch::app {

// What the page and the tray learn of a ready update.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const UpdateInfo&) const = default;
};

// The payload of the event "update-progress".
struct UpdateProgress {
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// The payload of the event "update-failed": a download that the page saw
// start ended without an update, or an install failed; either way nothing is
// held any more.
struct UpdateFailure {
  std::string error;
};

// Compact JSON, the keys in the order of the members above, absent values as
// null.
std::string to_json(const UpdateInfo& info);
std::string to_json(const UpdateProgress& progress);
std::string to_json(const UpdateFailure& failure);

// What the program knows of updates, alive for the whole process: the
// update that is downloaded and verified, and whether a check is running.
// Every operation below is also given the Shell, to tell the page and the
// tray.
struct Updates {
  struct Held {
    Release release;
    std::vector<std::uint8_t> package;
  };
  using ReadyCallback = std::function<void(Shell& shell, const UpdateInfo& info)>;

  // Held only to copy the update, store it or take it out, so that the page
  // asking what is ready never waits for a download.
  std::mutex ready_lock;
  std::optional<Held> ready;
  // Held across a whole check: two checks never download at once, and the
  // later one finds the update that the earlier one stored.
  std::mutex check_lock;
  // The tray callback is stored when the update worker starts its own
  // checks, which may be while a check from the page is running.
  std::mutex on_ready_lock;
  std::optional<ReadyCallback> on_ready;
};

// The held update, copied out under the lock.
std::optional<UpdateInfo> ready_update_info(Updates& updates);

// One check: the held update at once, else the facility's newer release
// downloaded, verified, checked as the install will take it, stored and
// announced; none when there is no newer release. Nothing is downloaded
// while the facility cannot install, and a download that ended without an
// update is told to the page as "update-failed".
std::expected<std::optional<UpdateInfo>, std::string> check_and_download(Shell& shell,
                                                                         Updates& updates,
                                                                         UpdaterFacility& facility);

using InstallDone = std::function<void(std::expected<void, std::string>)>;

// Takes the held update out and installs it, on the calling thread; on
// success the process ends. A failed install drops the package and its tray
// item and sends "update-failed"; `done` then gets the text, as it does at
// once when nothing is held.
void install_update(Shell& shell, Updates& updates, UpdaterFacility& facility, InstallDone done);

// The tray callback: "Restart to update to {}" at the top of the tray menu,
// in place of any such item before it, on the event loop.
void add_update_menu_item(Shell& shell, const UpdateInfo& info);

// The tray item of the update that was held, removed on the event loop.
void remove_update_menu_item(Shell& shell);

void emit_update_progress(Shell& shell, const UpdateProgress& progress);

// The time and the pause of the update loop, replaceable for tests.
struct UpdateClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits one pause, or less when woken.
  std::function<void(std::chrono::seconds)> sleep;
};

inline constexpr std::chrono::seconds kUpdatePause{60};
inline constexpr std::chrono::seconds kUpdateAfterNothing{21'600};
inline constexpr std::chrono::seconds kUpdateAfterFailure{1'800};

// The update worker's own checks: one whenever a check is due and the
// latest Status has auto_update on; returns once an update is ready, or
// once `stop` is asked for.
void update_loop(Shell& shell, Updates& updates, UpdaterFacility& facility, const Shared& shared,
                 const UpdateClock& clock, std::stop_token stop = {});

// The update worker: the page's update commands over Updates and a facility,
// on the thread "updates" that it owns. Checks and installs run there as
// tasks, one at a time, so that neither holds up the event loop. Given
// `shared`, the worker also runs update_loop, woken by every new Status and
// every task; its tray callback is stored at once.
class UpdateWorker final : public UpdateService {
 public:
  UpdateWorker(Shell& shell, std::shared_ptr<Updates> updates,
               std::shared_ptr<UpdaterFacility> facility, std::shared_ptr<Shared> shared = nullptr);
  ~UpdateWorker() override;  // stop()
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  UpdateInfoJson ready_update_info() override;
  // Answered from the thread "updates", like install_update.
  void check_and_download(
      std::function<void(std::expected<UpdateInfoJson, std::string>)> done) override;
  void install_update(std::function<void(std::expected<void, std::string>)> done) override;

  // Ends the thread: a check in flight gives up through the facility's stop,
  // an install in flight ends first; tasks not yet begun, and any asked for
  // later, are dropped unanswered (the program is ending). Calling it again
  // does nothing.
  void stop();

 private:
  // False when the thread could not be started (start_error_ says why).
  bool post(std::function<void()> task);
  void run(std::stop_token stop);
  // Waits up to `pause` (none: until woken) for a task, a new Status or the
  // stop, then runs the tasks that have come.
  void wait_and_work(std::stop_token stop, std::optional<std::chrono::seconds> pause);

  Shell& shell_;
  std::shared_ptr<Updates> updates_;
  std::shared_ptr<UpdaterFacility> facility_;
  std::shared_ptr<Shared> shared_;
  std::mutex lock_;
  std::condition_variable_any woken_;
  std::deque<std::function<void()>> tasks_;
  bool new_status_ = false;
  bool stopping_ = false;
  std::string start_error_;
  std::jthread thread_;  // last: it starts once everything else is there
};

}  // namespace tallowmarch::app
