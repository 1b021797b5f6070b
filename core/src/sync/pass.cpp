// One sync pass: find the installs, take in new scans, upload the due ones,
// bring prices home, write the data addon, prune, save and report.

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"
#include "prices/data_addon.hpp"
#include "prices/prices.hpp"
#include "savedvars/savedvars.hpp"
#include "scan/scan.hpp"
#include "sync/syncer.hpp"
#include "util/files.hpp"

namespace tallowmarch {

namespace {

// One logger for the pass's sync messages, made on the first call and shared by later calls.
auto logger() {
  static auto l = log::get("tallowmarch_core::sync");
  return l;
}

// Upload records are pruned 30 days after their scan's time, and a scan more than one day old is
// refused rather than uploaded.
constexpr int64_t kThirtyDays = 2'592'000;
constexpr int64_t kOneDay = 86'400;
// Prices are checked at most every 600 seconds, and no sooner than 60 seconds after a failed
// check, unless the pass is forced.
constexpr int64_t kPricesInterval = 600;
constexpr int64_t kPricesRetry = 60;

// A random UUID in its 36-character lowercase text form; the buffer holds those characters and the
// terminating NUL.
std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The file's modification time in nanoseconds together with its size, so a rewrite changes the
// stamp even within the same second. A file that can't be stat'ed, such as a missing one, gives
// nullopt.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                  static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return FileStamp{ns, static_cast<uint64_t>(st.st_size)};
}

// A read failure becomes a CoreError that names the path.
Result<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = util::read_whole_file(path);
  if (!bytes) return std::unexpected(CoreError::Io(path, bytes.error()));
  return std::move(*bytes);
}

// now - then, saturated, so that times from a hand-edited file cannot overflow.
int64_t seconds_between(int64_t now, int64_t then) {
  // Example: now 100 and then INT64_MIN overflow, so the result is INT64_MAX and the record counts
  // as older than any limit.
  int64_t d;
  if (__builtin_sub_overflow(now, then, &d)) return now > then ? INT64_MAX : INT64_MIN;
  return d;
}

// Backoff after failed uploads doubles from 60 seconds per attempt: 1 attempt waits 60, 3 wait
// 240, and 7 or more give 3840, capped at 3600. Zero attempts wait nothing.
int64_t retry_delay(uint32_t attempts) {
  if (attempts == 0) return 0;
  const uint32_t shift = std::min<uint32_t>(attempts, 7) - 1;
  return std::min<int64_t>(int64_t{60} << shift, 3600);
}

}  // namespace

// Every saved variables file of every found install, in install order; a file listed by two
// installs appears twice.
std::vector<std::filesystem::path> Syncer::collect_saved_variable_paths() const {
  std::vector<std::filesystem::path> out;
  for (const auto& install : installs) {
    out.insert(out.end(), install.saved_variables.begin(), install.saved_variables.end());
  }
  return out;
}

// True while some current saved variables file has not yet been taken in, which holds off the
// sweep of vanished scans.
bool Syncer::any_file_unseen() const {
  for (const auto& path : collect_saved_variable_paths()) {
    if (!seen_files.contains(path)) return true;
  }
  return false;
}

// A record in state without a scan in memory is never due. Example: 2 attempts with the last at
// 1,000 make a scan due from 1,120.
std::vector<std::string> Syncer::due_uploads(int64_t now) const {
  std::vector<std::string> ids;
  for (const auto& [id, r] : state.uploads) {
    if (r.status != UploadStatus::Pending || !pending_scans.contains(id)) continue;
    if (r.attempts == 0 || seconds_between(now, r.at) >= retry_delay(r.attempts)) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Every settle counts one attempt, success included. The scan leaves pending_scans even when its
// record is gone, so it is not tried again.
void Syncer::set_upload_status(const std::string& id, int64_t now, UploadStatus status,
                               std::optional<std::string> note) {
  if (auto it = state.uploads.find(id); it != state.uploads.end()) {
    it->second.status = status;
    it->second.at = now;
    ++it->second.attempts;
    it->second.note = std::move(note);
  }
  pending_scans.erase(id);
}

// Drops records whose scan time is 30 days or more before now, whatever their status.
void Syncer::prune_uploads(int64_t now) {
  std::erase_if(state.uploads, [&](const auto& entry) {
    return seconds_between(now, entry.second.time) >= kThirtyDays;
  });
}

// Forgets cached markets whose key the fetched market list no longer names.
void Syncer::prune_markets(const MarketList& list) {
  std::erase_if(state.markets, [&](const auto& entry) {
    return std::ranges::none_of(list.markets,
                                [&](const MarketEntry& e) { return e.key == entry.first; });
  });
}

std::vector<const MarketPrices*> cached_prices(const std::map<std::string, MarketCache>& markets) {
  // References, not copies: the tables are only read while Data.lua is
  // rendered, and copying 20 markets of 20,000 rows cost more than the render.
  std::vector<const MarketPrices*> out;
  out.reserve(markets.size());
  for (const auto& [key, m] : markets) out.push_back(&m.prices);
  return out;
}

// The steps feed each other in order. Installs are found before their files are read, and files
// are read before the sweep and uploads use pending_scans. Prices arrive before Data.lua is
// rendered, and the save comes last. A failed save is only warned about.
Status Syncer::run_pass(int64_t now, bool force) {
  // 1. Start.
  error.reset();
  installs = install::discover(game_roots, state.settings.paths);
  // 2.-4. Scans.
  take_in_changed_files();
  sweep_vanished_scans();
  upload_due_scans(now);
  // 5.-6. Prices.
  download_prices(now, force);
  write_data_addon(now);
  // 7. Prune.
  prune_uploads(now);
  // 8. Save.
  if (auto saved = session_keeper.save(state, data_dir); !saved) {
    warn(now, fmt::format("Couldn't save settings: {}", saved.error().display()));
  }
  // 9. Report.
  return status();
}

// A file is parsed again only when its stamp changed. The stamp is recorded for a file with no
// export or with a written one, so unreadable, unparsable or unwritten files are retried next
// pass.
void Syncer::take_in_changed_files() {
  for (const auto& path : collect_saved_variable_paths()) {
    const auto stamp = stamp_of(path);
    // A file that can't be stat'ed stays unseen, which also holds off the sweep.
    if (!stamp) continue;
    if (auto seen = seen_files.find(path); seen != seen_files.end() && seen->second == *stamp) {
      continue;
    }
    auto bytes = read_whole(path);
    auto loaded = bytes ? savedvars::load_export(*bytes)
                        : Result<std::optional<Export>>(std::unexpected(bytes.error()));
    if (!loaded) {
      logger()->warn("{}: {}", util::lossy_text(path), loaded.error().display());
      continue;
    }
    if (!*loaded) {
      seen_files[path] = *stamp;
      continue;
    }
    const Export& exp = **loaded;
    if (!exp.written) continue;
    seen_files[path] = *stamp;
    const int64_t at = wall_clock();
    for (const Scan& scan : exp.scans) {
      if (scan.kind != "full" || !prices::valid_market_key(scan.market)) continue;
      // try_emplace keeps an existing record, so a scan id seen again keeps its status and
      // attempts.
      auto [it, added] = state.uploads.try_emplace(scan.id);
      if (added) {
        it->second =
            UploadRecord{new_uuid(),
                         scan.market,
                         scan.time,
                         scan.auctions,
                         state.settings.share ? UploadStatus::Pending : UploadStatus::Skipped,
                         0,
                         at,
                         std::nullopt};
      }
      // A Pending record gets the scan's latest copy in memory, which is what makes it due.
      if (it->second.status == UploadStatus::Pending) pending_scans.insert_or_assign(scan.id, scan);
    }
  }
}

void Syncer::sweep_vanished_scans() {
  // Only once every current file has been read can a Pending record without a scan in memory be
  // taken to have left the game's files.
  if (any_file_unseen()) return;
  const int64_t at = wall_clock();
  for (auto& [id, r] : state.uploads) {
    if (r.status == UploadStatus::Pending && !pending_scans.contains(id)) {
      r.status = UploadStatus::Refused;
      r.at = at;
      r.note = "no longer in the game's saved variables";
    }
  }
}

void Syncer::upload_due_scans(int64_t now) {
  if (!state.settings.share || !state.session) return;
  // A missing token, an Unauthorized answer or a failed upload ends this loop and leaves the rest
  // for a later pass.
  for (const std::string& id : due_uploads(now)) {
    // A copy, since set_upload_status erases the entry while scan is still used for the messages.
    const Scan scan = pending_scans.at(id);
    // Example: scan time 1,000 and now 90,000 are 89,000 seconds apart, over 86,400, so the scan
    // is refused.
    if (seconds_between(now, scan.time) > kOneDay) {
      set_upload_status(id, now, UploadStatus::Refused, "older than a day");
      continue;
    }
    auto rows = scan::decode_rows(scan);
    if (!rows) {
      const std::string text = rows.error().display();
      set_upload_status(id, now, UploadStatus::Refused, text);
      warn(now, fmt::format("Couldn't read a {} scan: {}", scan.market, text));
      continue;
    }
    const std::string body = scan::encode_ksf1(*rows);
    const auto token = ingest_token(now);
    if (!token) return;
    const UploadRecord& record = state.uploads.at(id);
    const UploadMeta meta{record.uuid, scan.market, scan.version,   scan.addon,
                          scan.time,   scan.build,  scan.interface, rows->size()};
    const auto outcome = api.upload_scan(
        *token, meta, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    switch (outcome.kind) {
      case UploadOutcome::Kind::Accepted:
        set_upload_status(id, now, UploadStatus::Uploaded, std::nullopt);
        note(now, fmt::format("Shared a {} scan ({} auctions)", scan.market, rows->size()));
        break;
      case UploadOutcome::Kind::Duplicate:
        set_upload_status(id, now, UploadStatus::Duplicate, std::nullopt);
        break;
      case UploadOutcome::Kind::Refused:
        note(now, fmt::format("The server didn't take a {} scan: {}", scan.market, outcome.text));
        set_upload_status(id, now, UploadStatus::Refused, outcome.text);
        break;
      case UploadOutcome::Kind::Unauthorized:
        // The cached token is dropped without counting an attempt, so the scan stays due.
        ingest_token_value.reset();
        return;
      case UploadOutcome::Kind::Failed: {
        // The record stays Pending and in pending_scans, and the counted attempt lengthens
        // retry_delay.
        UploadRecord& r = state.uploads.at(id);
        ++r.attempts;
        r.at = now;
        r.note = outcome.text;
        warn(now, fmt::format("Couldn't upload a scan, will retry: {}", outcome.text));
        return;
      }
    }
  }
}

void Syncer::download_prices(int64_t now, bool force) {
  if (!state.session) return;
  const bool interval_passed =
      !state.last_download || seconds_between(now, *state.last_download) >= kPricesInterval;
  // Example: a last download at 1,000 and now 1,400 give 400 seconds, so an unforced pass skips;
  // after a failure at 2,000 nothing runs before 2,060.
  if (!force && !(interval_passed && now >= prices_retry_at)) return;

  // A failure leaves last_download as it was, so the 60-second retry governs the next try.
  const auto failure = [&](const CoreError& e) {
    warn(now, fmt::format("Couldn't download prices: {}", e.display()));
    prices_retry_at = now + kPricesRetry;
  };

  const auto token = ingest_token(now);
  if (!token) return;
  std::optional<std::string_view> index_etag;
  if (state.markets_etag) index_etag = *state.markets_etag;
  // NotModified only refreshes last_download and keeps every cached market.
  auto index =
      api.get_conditional(*token, fmt::format("{}/markets.json", api.prices()), index_etag);
  if (!index) return failure(index.error());
  switch (index->kind) {
    case FetchOutcome::Kind::NotModified:
      state.last_download = now;
      return;
    case FetchOutcome::Kind::Unauthorized:
      ingest_token_value.reset();
      return;
    case FetchOutcome::Kind::Fetched:
      break;
  }
  auto list = prices::read_market_list(index->body);
  if (!list) return failure(CoreError::Prices(fmt::format("markets.json: {}", list.error())));
  if (list->format != 1) {
    return failure(
        CoreError::Prices(fmt::format("unsupported markets.json format {}", list->format)));
  }

  uint32_t stored = 0;
  for (const MarketEntry& entry : list->markets) {
    if (!prices::valid_market_key(entry.key)) continue;
    std::optional<std::string_view> etag;
    if (auto cached = state.markets.find(entry.key); cached != state.markets.end()) {
      // A market is fetched only when its path changed or the index lists a newer table, sending
      // the cached ETag along.
      if (cached->second.path == entry.path && cached->second.prices.generated >= entry.generated) {
        continue;
      }
      if (cached->second.etag) etag = *cached->second.etag;
    }
    auto file = api.get_market(*token, entry.path, etag);
    // A failure here returns before pruning and before the new index ETag is stored; markets
    // already stored in this loop stay.
    if (!file) return failure(file.error());
    if (file->kind == FetchOutcome::Kind::NotModified) continue;
    if (file->kind == FetchOutcome::Kind::Unauthorized) {
      ingest_token_value.reset();
      return;
    }
    auto table = prices::parse_current(file->body);
    if (!table) return failure(table.error());
    // A file holding another market's table is refused rather than cached under the wrong key.
    if (table->key != entry.key) {
      return failure(CoreError::Prices(fmt::format("{} holds {}", entry.path, table->key)));
    }
    state.markets.insert_or_assign(
        entry.key, MarketCache{entry.path, std::move(file->etag), now, std::move(*table)});
    ++stored;
  }
  prune_markets(*list);
  state.markets_etag = std::move(index->etag);
  if (stored > 0) note(now, fmt::format("Downloaded new prices for {} market(s)", stored));
  state.last_download = now;
}

void Syncer::write_data_addon(int64_t now) {
  if (state.markets.empty()) return;
  const auto tables = cached_prices(state.markets);
  // markets is not empty here, so the INT64_MIN start is always replaced by the newest table's
  // generation.
  int64_t generated = INT64_MIN;
  for (const auto* t : tables) generated = std::max(generated, t->generated);
  const std::string text = prices::render_data_lua(generated, tables);
  for (const auto& addons : prices::data_addon_targets(installs)) {
    auto change = prices::install_data_addon(addons, text);
    // A failed folder is warned about and the next folder is still written.
    if (!change) {
      warn(now, fmt::format("Couldn't write prices: {}", change.error().display()));
      continue;
    }
    if (*change == DataAddonChange::Installed) {
      new_addon_dirs.push_back(addons);
      note(now, fmt::format("Installed Tallowmarch_Data in {}", util::lossy_text(addons)));
    }
  }
}

}  // namespace tallowmarch
