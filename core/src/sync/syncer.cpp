#include "sync/syncer.hpp"

#include <algorithm>
#include <chrono>

#include "log/log.hpp"

namespace tallowmarch {

namespace {

auto logger() {
  static auto l = log::get("tallowmarch_core::sync");
  return l;
}

}  // namespace

namespace sync {

int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

}  // namespace sync

Syncer Syncer::create(const std::filesystem::path& data_dir, platform::Services services) {
  State state = State::load(data_dir);
  secrets::SessionKeeper keeper(std::move(services.credentials));
  keeper.load(state, data_dir);
  const Settings& s = state.settings;
  Api api = Api::create(s.site_url.value_or(api::default_site_address()),
                        s.ingest_url.value_or(api::default_ingest_address()),
                        s.prices_url.value_or(api::default_prices_address()));
  return Syncer(std::move(state), data_dir, std::move(api), std::move(keeper),
                std::move(services.game_roots));
}

void Syncer::note(int64_t now, std::string text) {
  logger()->info("{}", text);
  activity.push_front(ActivityEntry{std::move(text), now});
  while (activity.size() > kActivityLimit) activity.pop_back();
}

void Syncer::warn(int64_t now, std::string text) {
  logger()->warn("{}", text);
  note(now, text);
  error = std::move(text);
}

void Syncer::set_share(bool value) {
  state.settings.share = value;
  if (value) return;
  for (auto& [id, record] : state.uploads) {
    if (record.status == UploadStatus::Pending) record.status = UploadStatus::Skipped;
  }
}

void Syncer::set_auto_update(bool value) {
  state.settings.auto_update = value;
}

void Syncer::add_path(const std::filesystem::path& path) {
  auto& paths = state.settings.paths;
  const bool listed = std::ranges::any_of(
      paths, [&](const std::filesystem::path& p) { return util::paths_equal(p, path); });
  if (!listed) paths.push_back(path);
}

void Syncer::remove_path(const std::filesystem::path& path) {
  std::erase_if(state.settings.paths,
                [&](const std::filesystem::path& p) { return util::paths_equal(p, path); });
}

std::vector<std::filesystem::path> Syncer::watch_dirs() const {
  std::vector<std::filesystem::path> dirs;
  for (const auto& install : installs) {
    for (const auto& file : install.saved_variables) {
      if (file.has_parent_path()) dirs.push_back(file.parent_path());
    }
  }
  std::ranges::stable_sort(dirs, util::PathLess{});
  auto dup = std::ranges::unique(
      dirs, [](const auto& a, const auto& b) { return util::paths_equal(a, b); });
  dirs.erase(dup.begin(), dup.end());
  return dirs;
}

// ---- status ----

std::vector<InstallInfo> Syncer::install_rows() const {
  std::vector<InstallInfo> rows;
  rows.reserve(installs.size());
  for (const auto& install : installs) {
    InstallInfo row{install.path, install.flavor, install.addon, {}, false};
    for (const auto& file : install.saved_variables) {
      // <install>/WTF/Account/<account>/SavedVariables/Tallowmarch.lua
      const auto account = file.parent_path().parent_path();
      row.accounts.push_back(file.parent_path().has_parent_path() && account.has_filename()
                                 ? util::lossy_text(account.filename())
                                 : std::string());
    }
    const auto addons = install.path / "Interface" / "AddOns";
    row.needs_restart = std::ranges::any_of(new_addon_dirs, [&](const std::filesystem::path& d) {
      return util::paths_equal(d, addons);
    });
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<UploadInfo> Syncer::upload_rows() const {
  std::vector<UploadInfo> rows;
  rows.reserve(state.uploads.size());
  for (const auto& [id, u] : state.uploads) {
    rows.push_back(UploadInfo{id, u.market, u.time, u.auctions, u.status, u.at, u.note});
  }
  return rows;
}

std::vector<MarketInfo> Syncer::market_rows() const {
  std::vector<MarketInfo> rows;
  rows.reserve(state.markets.size());
  for (const auto& [key, m] : state.markets) {
    rows.push_back(MarketInfo{key, m.prices.generated, m.prices.rows.size()});
  }
  return rows;
}

std::vector<ActivityEntry> Syncer::activity_rows() const {
  return {activity.begin(), activity.end()};
}

Status Syncer::status() const {
  Status s;
  s.uploads = upload_rows();
  std::ranges::stable_sort(s.uploads, std::ranges::greater{}, &UploadInfo::time);
  if (s.uploads.size() > kStatusUploads) s.uploads.resize(kStatusUploads);
  s.share = state.settings.share;
  s.auto_update = state.settings.auto_update;
  s.staging = false;
  s.dev_tools = false;
  s.paths = state.settings.paths;
  s.installs = install_rows();
  s.markets = market_rows();
  s.activity = activity_rows();
  s.error = error;
  s.account = state.account;
  s.last_download = state.last_download;
  s.signed_in = state.session.has_value();
  if (signing_in) s.signing_in = SigningIn{signing_in->code, signing_in->url};
  return s;
}

}  // namespace tallowmarch
