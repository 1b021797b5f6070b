#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tallowmarch/command.hpp>
#include <tallowmarch/error.hpp>
#include <tallowmarch/status.hpp>

#include "install/install.hpp"
#include "signin/types.hpp"
#include "sync/engine_core.hpp"
#include "sync/price_downloads.hpp"
#include "sync/scan_uploads.hpp"
#include "sync/site_session.hpp"

namespace tallowmarch {

// The sync engine: everything the companion knows while it runs. Owned by the
// worker thread; nothing here is shared with other threads. A headless
// program may drive it pass by pass; a program with a window starts it
// through the engine interface instead.
class Syncer {
 public:
  // Loads state.json and the session from the given credential store,
  // builds the client. Never fails.
  static Syncer create(const std::filesystem::path& data_dir,
                       const EngineServices& services = EngineServices::system());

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
  Syncer(sync::EngineCore core, std::vector<std::filesystem::path> game_roots)
      : core_(std::move(core)), game_roots_(std::move(game_roots)) {}

  // At the start of a pass, while state.json is held: reads it again, or
  // moves it aside once the player has changed a setting.
  void check_state_file(int64_t now);
  // The client for the service addresses of the settings.
  static Api api_for(const Settings& s);

  std::vector<InstallInfo> install_rows() const;
  std::vector<UploadInfo> upload_rows() const;
  std::vector<MarketInfo> market_rows() const;

  sync::EngineCore core_;
  std::vector<std::filesystem::path> game_roots_;
  std::vector<GameInstall> installs_;
  sync::SiteSession session_;
  sync::ScanUploads scans_;
  sync::PriceDownloads prices_;
};

}  // namespace tallowmarch
