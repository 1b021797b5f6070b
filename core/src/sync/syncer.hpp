#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "install/install.hpp"
#include "signin/types.hpp"
#include "sync/channel.hpp"
#include "sync/engine_core.hpp"
#include "sync/price_downloads.hpp"
#include "sync/scan_uploads.hpp"
#include "sync/site_session.hpp"
#include "sync/status.hpp"

namespace tallowmarch {

namespace sync {
// Seconds since the Unix epoch, truncated; 0 before 1970.
int64_t unix_now();
}  // namespace sync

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
// worker thread; nothing here is shared with other threads. A headless
// program may drive it pass by pass; a program with a window starts it
// through the engine interface instead.
class Syncer {
 public:
  // Loads state.json and the credential store, builds the client. Never
  // fails. `clock` stamps the records a pass takes in or sweeps.
  static Syncer create(const std::filesystem::path& data_dir,
                       sync::WallClock clock = sync::unix_now);

  // Reporting: an activity entry, and for a warning also the current error.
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

  // The snapshot of the engine as it stands.
  Status status() const;

  // Device sign-in and session.
  Result<SigningIn> start_sign_in();
  bool poll_sign_in(int64_t now);
  std::optional<std::string> ingest_token(int64_t now);
  void sign_out(int64_t now);
  bool has_pending_sign_in() const { return session_.pending().has_value(); }

  static constexpr size_t kStatusUploads = 20;

 private:
  explicit Syncer(sync::EngineCore core) : core_(std::move(core)) {}

  std::vector<InstallInfo> install_rows() const;
  std::vector<UploadInfo> upload_rows() const;
  std::vector<MarketInfo> market_rows() const;

  sync::EngineCore core_;
  std::vector<GameInstall> installs_;
  sync::SiteSession session_;
  sync::ScanUploads scans_;
  sync::PriceDownloads prices_;
};

}  // namespace tallowmarch
