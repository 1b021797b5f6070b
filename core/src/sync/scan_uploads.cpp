// Scan intake and uploads: steps 2 to 4 of a pass, and the prune of old
// upload records.

#include "sync/scan_uploads.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/random_id.hpp"
#include "prices/prices.hpp"
#include "savedvars/savedvars.hpp"
#include "scan/scan.hpp"
#include "util/paths.hpp"

namespace tallowmarch::sync {

namespace {

// Shared logger for sync messages, created on the first call.
auto logger() {
  static auto l = log::get("tallowmarch_core::sync");
  return l;
}

// Records age out 30 days after the scan's time; a scan over a day old is refused instead of
// uploaded.
constexpr int64_t kThirtyDays = 2'592'000;
constexpr int64_t kOneDay = 86'400;

// Example: 1 attempt waits 60 seconds and 4 wait 480. 7 or more wait 3600, since 3840 is capped,
// and none waits 0.
int64_t retry_delay(uint32_t attempts) {
  if (attempts == 0) return 0;
  const uint32_t shift = std::min<uint32_t>(attempts, 7) - 1;
  return std::min<int64_t>(int64_t{60} << shift, 3600);
}

std::vector<std::filesystem::path> saved_variable_paths(const std::vector<GameInstall>& installs) {
  std::vector<std::filesystem::path> out;
  for (const auto& install : installs) {
    out.insert(out.end(), install.saved_variables.begin(), install.saved_variables.end());
  }
  return out;
}

}  // namespace

// A file is parsed only when its stamp changed. The stamp is recorded for a file with no export or
// a written one, so failed or unwritten files are read again. A new full scan of a valid market is
// Pending when sharing is on, Skipped otherwise.
void ScanUploads::take_in(EngineCore& core, const std::vector<GameInstall>& installs) {
  State& state = core.state;
  for (const auto& path : saved_variable_paths(installs)) {
    const auto stamp = platform::file_stamp(path);
    if (!stamp) continue;
    if (auto seen = seen_files_.find(path); seen != seen_files_.end() && seen->second == *stamp) {
      continue;
    }
    auto loaded = savedvars::load_export_file(path);
    if (!loaded) {
      logger()->warn("{}: {}", util::lossy_text(path), loaded.error().display());
      continue;
    }
    if (!*loaded) {
      seen_files_[path] = *stamp;
      continue;
    }
    const Export& exp = **loaded;
    if (!exp.written) continue;
    seen_files_[path] = *stamp;
    const int64_t at = core.clock();
    for (const Scan& scan : exp.scans) {
      if (scan.kind != "full" || !prices::valid_market_key(scan.market)) continue;
      // An existing record is kept as it is, so a scan seen again keeps its status and attempts.
      auto [it, added] = state.uploads.try_emplace(scan.id);
      if (added) {
        it->second =
            UploadRecord{platform::random_uuid(),
                         scan.market,
                         scan.time,
                         scan.auctions,
                         state.settings.share ? UploadStatus::Pending : UploadStatus::Skipped,
                         0,
                         at,
                         std::nullopt};
      }
      // Pending records get the scan in pending_, the in-memory copy that due() requires.
      if (it->second.status == UploadStatus::Pending) pending_.insert_or_assign(scan.id, scan);
    }
  }
}

// Runs only once every current file has been read; a Pending record with no scan in pending_ is
// then Refused.
void ScanUploads::sweep(EngineCore& core, const std::vector<GameInstall>& installs) {
  const auto paths = saved_variable_paths(installs);
  if (std::ranges::any_of(paths, [&](const auto& p) { return !seen_files_.contains(p); })) return;
  const int64_t at = core.clock();
  for (auto& [id, r] : core.state.uploads) {
    if (r.status == UploadStatus::Pending && !pending_.contains(id)) {
      r.status = UploadStatus::Refused;
      r.at = at;
      r.note = "no longer in the game's saved variables";
    }
  }
}

// Example: 2 attempts with the last at 5,000 make a Pending scan due from 5,120.
std::vector<std::string> ScanUploads::due(const State& state, int64_t now) const {
  std::vector<std::string> ids;
  for (const auto& [id, r] : state.uploads) {
    if (r.status != UploadStatus::Pending || !pending_.contains(id)) continue;
    if (r.attempts == 0 || seconds_between(now, r.at) >= retry_delay(r.attempts)) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Counts an attempt even on success, and drops the scan from pending_ whether or not its record
// still exists.
void ScanUploads::settle(State& state, const std::string& id, int64_t now, UploadStatus status,
                         std::optional<std::string> note) {
  if (auto it = state.uploads.find(id); it != state.uploads.end()) {
    it->second.status = status;
    it->second.at = now;
    ++it->second.attempts;
    it->second.note = std::move(note);
  }
  pending_.erase(id);
}

void ScanUploads::upload_due(EngineCore& core, SiteSession& session, int64_t now) {
  State& state = core.state;
  if (!state.settings.share || !state.session) return;
  for (const std::string& id : due(state, now)) {
    // Copied because settle erases it from pending_ while scan is still used for the messages.
    const Scan scan = pending_.at(id);
    if (seconds_between(now, scan.time) > kOneDay) {
      settle(state, id, now, UploadStatus::Refused, "older than a day");
      continue;
    }
    auto rows = scan::decode_rows(scan);
    if (!rows) {
      const std::string text = rows.error().display();
      settle(state, id, now, UploadStatus::Refused, text);
      core.activity.warn(now, fmt::format("Couldn't read a {} scan: {}", scan.market, text));
      continue;
    }
    const std::string body = scan::encode_ksf1(*rows);
    // Without a token the loop stops and the remaining due scans wait.
    const auto token = session.ingest_token(core, now);
    if (!token) return;
    const UploadRecord& record = state.uploads.at(id);
    const UploadMeta meta{record.uuid, scan.market, scan.version,   scan.addon,
                          scan.time,   scan.build,  scan.interface, rows->size()};
    const auto outcome = core.api.upload_scan(
        *token, meta, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    switch (outcome.kind) {
      case UploadOutcome::Kind::Accepted:
        settle(state, id, now, UploadStatus::Uploaded, std::nullopt);
        core.activity.note(
            now, fmt::format("Shared a {} scan ({} auctions)", scan.market, rows->size()));
        break;
      case UploadOutcome::Kind::Duplicate:
        settle(state, id, now, UploadStatus::Duplicate, std::nullopt);
        break;
      case UploadOutcome::Kind::Refused:
        core.activity.note(
            now, fmt::format("The server didn't take a {} scan: {}", scan.market, outcome.text));
        settle(state, id, now, UploadStatus::Refused, outcome.text);
        break;
      // The token is forgotten without counting an attempt, leaving the scan due.
      case UploadOutcome::Kind::Unauthorized:
        session.forget_ingest_token();
        return;
      // The scan stays Pending with one more attempt, which sets its backoff; later scans wait for
      // another pass.
      case UploadOutcome::Kind::Failed: {
        UploadRecord& r = state.uploads.at(id);
        ++r.attempts;
        r.at = now;
        r.note = outcome.text;
        core.activity.warn(now,
                           fmt::format("Couldn't upload a scan, will retry: {}", outcome.text));
        return;
      }
    }
  }
}

// Prunes by scan time, whatever the status, so a Pending record also goes after 30 days.
void ScanUploads::prune(State& state, int64_t now) {
  std::erase_if(state.uploads, [&](const auto& entry) {
    return seconds_between(now, entry.second.time) >= kThirtyDays;
  });
}

}  // namespace tallowmarch::sync
