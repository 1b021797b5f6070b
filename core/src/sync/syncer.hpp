#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "error/error.hpp"
#include "install/install.hpp"
#include "platform/services.hpp"
#include "prices/prices.hpp"
#include "savedvars/export.hpp"
#include "secrets/session_keeper.hpp"
#include "signin/types.hpp"
#include "state/state.hpp"
#include "sync/channel.hpp"
#include "sync/status.hpp"
#include "util/paths.hpp"

namespace tallowmarch {

namespace sync {
// Seconds since the Unix epoch, truncated; 0 before 1970.
int64_t unix_now();
}  // namespace sync

// A saved-variables file's last-write time and length, as last read cleanly.
struct FileStamp {
  uint64_t modified = 0;  // nanoseconds since the Unix epoch
  uint64_t size = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A message on the worker's channel.
struct Command {
  struct SyncNow {};
  struct SignIn {
    sync::Sender<Result<SigningIn>> reply;
  };
  struct SignOut {};
  struct SetShare {
    bool value;
  };
  struct SetStaging {
    bool value;
  };
  struct SetAutoUpdate {
    bool value;
  };
  struct AddPath {
    std::filesystem::path path;
  };
  struct RemovePath {
    std::filesystem::path path;
  };
  struct FileChanged {};
  struct Quit {};

  std::variant<SyncNow, SignIn, SignOut, SetShare, SetStaging, SetAutoUpdate, AddPath, RemovePath,
               FileChanged, Quit>
      message;
};

// What the shell supplies to receive every Status the worker builds.
class StatusPublisher {
 public:
  virtual ~StatusPublisher() = default;
  virtual void publish(Status status) = 0;
};

// The sync engine: everything the companion knows while it runs. Owned by the
// worker thread; nothing here is shared with other threads.
class Syncer {
 public:
  // Loads state.json and the session from `services.credentials`, builds the
  // client. Never fails.
  static Syncer create(const std::filesystem::path& data_dir, platform::Services services);

  // Reporting.
  void note(int64_t now, std::string text);
  void warn(int64_t now, std::string text);

  // Settings commands.
  void set_share(bool value);
  void set_auto_update(bool value);
  void add_path(const std::filesystem::path& path);
  void remove_path(const std::filesystem::path& path);

  // The SavedVariables folders to watch, in path order, without duplicates.
  std::vector<std::filesystem::path> watch_dirs() const;

  // One sync pass; never fails.
  Status run_pass(int64_t now, bool force);

  // Pass steps and their helpers.
  std::vector<std::filesystem::path> collect_saved_variable_paths() const;
  bool any_file_unseen() const;
  std::vector<std::string> due_uploads(int64_t now) const;
  void set_upload_status(const std::string& id, int64_t now, UploadStatus status,
                         std::optional<std::string> note);
  void prune_uploads(int64_t now);
  void prune_markets(const MarketList& list);
  void take_in_changed_files();
  void sweep_vanished_scans();
  void upload_due_scans(int64_t now);
  void download_prices(int64_t now, bool force);
  void write_data_addon(int64_t now);

  // One pass, its status handed to `publisher`.
  void publish_pass(StatusPublisher& publisher, int64_t now, bool force) {
    publisher.publish(run_pass(now, force));
  }

  // The snapshot of the engine as it stands.
  Status status() const;

  // Device sign-in and session.
  Result<SigningIn> start_sign_in();
  bool poll_sign_in(int64_t now);
  std::optional<std::string> ingest_token(int64_t now);
  void sign_out(int64_t now);
  bool has_pending_sign_in() const { return signing_in.has_value(); }

  // Row builders of the status.
  std::vector<InstallInfo> install_rows() const;
  std::vector<UploadInfo> upload_rows() const;
  std::vector<MarketInfo> market_rows() const;
  std::vector<ActivityEntry> activity_rows() const;

  // Fields, in the order of the engine record.
  State state;
  std::optional<PendingSignIn> signing_in;
  std::filesystem::path data_dir;
  Api api;
  std::vector<GameInstall> installs;
  std::vector<std::filesystem::path> new_addon_dirs;
  std::deque<ActivityEntry> activity;
  std::optional<std::string> error;
  std::optional<std::string> ingest_token_value;
  int64_t ingest_token_at = 0;
  std::map<std::filesystem::path, FileStamp> seen_files;
  std::map<std::string, Scan> pending_scans;
  int64_t prices_retry_at = 0;
  secrets::SessionKeeper session_keeper;
  std::vector<std::filesystem::path> game_roots;

  // The wall clock that stamps records taken in or swept during a pass
  // (tests set their own).
  std::function<int64_t()> wall_clock = sync::unix_now;

  static constexpr size_t kActivityLimit = 50;
  static constexpr size_t kStatusUploads = 20;

 private:
  Syncer(State s, std::filesystem::path dir, Api a, secrets::SessionKeeper k,
         std::vector<std::filesystem::path> roots)
      : state(std::move(s)),
        data_dir(std::move(dir)),
        api(std::move(a)),
        session_keeper(std::move(k)),
        game_roots(std::move(roots)) {}
};

// Every cached price table, in the map's key order.
std::vector<const MarketPrices*> cached_prices(const std::map<std::string, MarketCache>& markets);

}  // namespace tallowmarch
