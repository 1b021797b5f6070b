#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install/install.hpp"
#include "platform/file_stamp.hpp"
#include "scan/scan_record.hpp"
#include "sync/engine_core.hpp"
#include "sync/site_session.hpp"

namespace tallowmarch::sync {

// The scans of the addon on their way to the ingest service: which
// saved-variables files were read, which scans wait for upload, and the
// upload records in the state.
class ScanUploads {
 public:
  // Reads every saved-variables file whose stamp changed since it was last
  // read cleanly and records its new full scans of valid markets.
  void take_in(EngineCore& core, const std::vector<GameInstall>& installs);
  // Once every file has been read cleanly, a pending record whose scan is in
  // no file any more is refused.
  void sweep(EngineCore& core, const std::vector<GameInstall>& installs);
  // Uploads the due scans, oldest id first, while sharing is on and the
  // player is signed in; a failure ends the batch.
  void upload_due(EngineCore& core, SiteSession& session, int64_t now);
  // Drops the records of scans made 30 days or more before `now`.
  static void prune(State& state, int64_t now);

 private:
  std::vector<std::string> due(const State& state, int64_t now) const;
  void settle(State& state, const std::string& id, int64_t now, UploadStatus status,
              std::optional<std::string> note);

  std::map<std::filesystem::path, platform::FileStamp> seen_files_;
  std::map<std::string, Scan> pending_;
};

}  // namespace tallowmarch::sync
