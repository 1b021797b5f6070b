/*
 * Drives the sync engine: it builds the engine from the data folder, applies the player's setting
 * commands, runs passes and reports status. Each run_pass first flushes queued warnings, rechecks
 * a held state.json and rediscovers installs. Only when nothing is held does it then take in,
 * sweep and upload scans, download prices, write the data addon and prune. Every pass ends with a
 * save. Setting commands mark acted_while_held so that a held file is moved aside on the next
 * pass, and sign-in calls pass straight through to the SiteSession.
 */
#include "sync/syncer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "sync/state_hold.hpp"
#include "util/paths.hpp"
#include "util/saturating.hpp"

namespace tallowmarch {

namespace sync {

// A clock set before the epoch is clamped to 0.
int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

// saturating_sub keeps extreme stamps from overflowing the difference.
int64_t seconds_between(int64_t now, int64_t then) {
  return util::saturating_sub(now, then);
}

void EngineCore::save(int64_t now) {
  // While the file is held, only the store is saved and the full save is skipped, which leaves the
  // unreadable file in place.
  if (held) {
    keeper.save_store(state, data_dir);
    return;
  }
  // A failed save becomes a warning, and the pass carries on.
  if (auto saved = keeper.save(state, data_dir); !saved) {
    activity.warn(now, fmt::format("Couldn't save settings: {}", saved.error().display()));
  }
}

}  // namespace sync

// Each address falls back to the built-in default when its setting is unset.
Api Syncer::api_for(const Settings& s) {
  return Api::create(s.site_url.value_or(api::default_site_address()),
                     s.ingest_url.value_or(api::default_ingest_address()),
                     s.prices_url.value_or(api::default_prices_address()));
}

Syncer Syncer::create(const std::filesystem::path& data_dir, const EngineServices& services) {
  // The folder is tidied before loading, so temporaries left by a cut-short save are removed
  // first.
  sync::tidy_data_folder(data_dir);
  StateLoadReport report;
  State state = State::load(data_dir, report);
  std::vector<std::string> warnings;
  if (auto dropped = sync::drop_excess_paths(state.settings)) warnings.push_back(*dropped);
  // The player's choice of sharing is unknown until the file can be read.
  if (report.held) state.settings.share = false;
  secrets::SessionKeeper keeper(services.credentials);
  keeper.load(state, data_dir);
  Api api = api_for(state.settings);
  sync::EngineCore core{
      data_dir, std::move(state), std::move(keeper), std::move(api), {}, services.clock, {}, false,
      {}};
  // Warnings are queued in next_warnings instead of noted now, so they enter the activity at the
  // start of the first pass, stamped with that pass's time.
  if (report.problem) {
    warnings.push_back(report.held ? sync::held_text(*report.problem)
                                   : sync::reset_text(*report.problem, *report.kept_as));
    // Only a held problem is kept in core.held; a reset is reported once and then forgotten.
    if (report.held) core.held = std::move(report.problem);
  }
  core.next_warnings = std::move(warnings);
  return Syncer(std::move(core), services.game_roots);
}

void Syncer::note(int64_t now, std::string text) {
  core_.activity.note(now, std::move(text));
}

void Syncer::warn(int64_t now, std::string text) {
  core_.activity.warn(now, std::move(text));
}

void Syncer::set_share(bool value) {
  // Any setting change made while the file is held records that the player has chosen anew.
  if (core_.held) core_.acted_while_held = true;
  core_.state.settings.share = value;
  // Turning sharing off marks every pending upload as Skipped; turning it back on does not restore
  // them.
  if (value) return;
  for (auto& [id, record] : core_.state.uploads) {
    if (record.status == UploadStatus::Pending) record.status = UploadStatus::Skipped;
  }
}

void Syncer::set_auto_update(bool value) {
  if (core_.held) core_.acted_while_held = true;
  core_.state.settings.auto_update = value;
}

void Syncer::add_path(const std::filesystem::path& path) {
  auto& paths = core_.state.settings.paths;
  // Duplicates are found by component equality, so "a/b" and "a//b/" count as the same folder. A
  // duplicate is ignored without a warning, before any refusal or held marking.
  const bool listed = std::ranges::any_of(
      paths, [&](const std::filesystem::path& p) { return util::paths_equal(p, path); });
  if (listed) return;
  // A refusal is queued as a warning for the next pass and leaves both the list and
  // acted_while_held untouched.
  if (auto refused = add_path_refusal(path, paths.size())) {
    core_.next_warnings.push_back(std::move(*refused));
    return;
  }
  if (core_.held) core_.acted_while_held = true;
  paths.push_back(path);
}

void Syncer::remove_path(const std::filesystem::path& path) {
  // acted_while_held is marked even when no listed path matched.
  if (core_.held) core_.acted_while_held = true;
  std::erase_if(core_.state.settings.paths,
                [&](const std::filesystem::path& p) { return util::paths_equal(p, path); });
}

std::vector<std::filesystem::path> Syncer::watch_dirs() const {
  std::vector<std::filesystem::path> dirs;
  for (const auto& install : installs_) {
    for (const auto& file : install.saved_variables) {
      if (file.has_parent_path()) dirs.push_back(file.parent_path());
    }
  }
  // Sorting by path order and then applying unique with paths_equal removes duplicates. Because
  // the sort is stable, the first spelling found of equal paths is the one kept.
  std::ranges::stable_sort(dirs, util::PathLess{});
  auto dup = std::ranges::unique(
      dirs, [](const auto& a, const auto& b) { return util::paths_equal(a, b); });
  dirs.erase(dup.begin(), dup.end());
  return dirs;
}

Status Syncer::run_pass(int64_t now, bool force) {
  // 1. Start.
  core_.activity.clear_error();
  // The queue is swapped out empty before use, so warnings added during this pass wait for the
  // next one.
  for (auto& text : std::exchange(core_.next_warnings, {})) core_.activity.warn(now, text);
  // The state file is checked before discovery, so the added folders of a reloaded state are used
  // in this pass.
  check_state_file(now);
  installs_ = install::discover(game_roots_, core_.state.settings.paths);
  // Nothing of the player's is known while state.json is held: no scan is
  // taken in or shared, no price table kept.
  if (!core_.held) {
    // 2.-4. Scans.
    scans_.take_in(core_, installs_);
    scans_.sweep(core_, installs_);
    scans_.upload_due(core_, session_, now);
    // 5.-6. Prices.
    prices_.download(core_, session_, now, force);
    prices_.write_data_addon(core_, installs_, now);
    // 7. Prune.
    sync::ScanUploads::prune(core_.state, now);
  }
  // 8. Save.
  core_.save(now);
  // 9. Report.
  return status();
}

Result<SigningIn> Syncer::start_sign_in() {
  return session_.start_sign_in(core_);
}

bool Syncer::poll_sign_in(int64_t now) {
  return session_.poll_sign_in(core_, now);
}

std::optional<std::string> Syncer::ingest_token(int64_t now) {
  return session_.ingest_token(core_, now);
}

void Syncer::sign_out(int64_t now) {
  session_.sign_out(core_, now);
}

// ---- status ----

std::vector<InstallInfo> Syncer::install_rows() const {
  std::vector<InstallInfo> rows;
  rows.reserve(installs_.size());
  for (const auto& install : installs_) {
    InstallInfo row{install.path, install.flavor, install.addon, {}, false};
    for (const auto& file : install.saved_variables) {
      // <install>/WTF/Account/<account>/SavedVariables/Tallowmarch.lua
      const auto account = file.parent_path().parent_path();
      // The account folder is two levels above the file. A path too short for that gives an empty
      // name, which keeps accounts in step with saved_variables.
      row.accounts.push_back(file.parent_path().has_parent_path() && account.has_filename()
                                 ? util::lossy_text(account.filename())
                                 : std::string());
    }
    const auto addons = install.path / "Interface" / "AddOns";
    // needs_restart is set when this install's AddOns folder is among prices_.new_addon_dirs().
    row.needs_restart = std::ranges::any_of(
        prices_.new_addon_dirs(),
        [&](const std::filesystem::path& d) { return util::paths_equal(d, addons); });
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<UploadInfo> Syncer::upload_rows() const {
  std::vector<UploadInfo> rows;
  rows.reserve(core_.state.uploads.size());
  for (const auto& [id, u] : core_.state.uploads) {
    rows.push_back(UploadInfo{id, u.market, u.time, u.auctions, u.status, u.at, u.note});
  }
  return rows;
}

std::vector<MarketInfo> Syncer::market_rows() const {
  std::vector<MarketInfo> rows;
  rows.reserve(core_.state.markets.size());
  for (const auto& [key, m] : core_.state.markets) {
    rows.push_back(MarketInfo{key, m.prices->generated, m.prices->rows.size()});
  }
  return rows;
}

Status Syncer::status() const {
  const State& state = core_.state;
  Status s;
  s.uploads = upload_rows();
  // Newest scan time comes first, and the stable sort keeps equal times in state order; the list
  // is then cut to kStatusUploads.
  std::ranges::stable_sort(s.uploads, std::ranges::greater{}, &UploadInfo::time);
  if (s.uploads.size() > kStatusUploads) s.uploads.resize(kStatusUploads);
  s.share = state.settings.share;
  s.auto_update = state.settings.auto_update;
  s.staging = false;
  s.dev_tools = false;
  s.paths = state.settings.paths;
  s.installs = install_rows();
  s.markets = market_rows();
  s.activity = core_.activity.entries();
  s.error = core_.activity.error();
  s.account = state.account;
  s.last_download = state.last_download;
  s.signed_in = state.session.has_value();
  // The code and address of a sign-in still pending are included so the player can finish it.
  if (const auto& pending = session_.pending())
    s.signing_in = SigningIn{pending->code, pending->url};
  return s;
}

}  // namespace tallowmarch
