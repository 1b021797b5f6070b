// Prices and the data addon: steps 5 and 6 of a pass.

#include "sync/price_downloads.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "prices/data_addon.hpp"
#include "prices/prices.hpp"
#include "util/paths.hpp"

namespace tallowmarch::sync {

namespace {

constexpr int64_t kPricesInterval = 600;
constexpr int64_t kPricesRetry = 60;

// True when a market went.
bool prune_markets(State& state, const MarketList& list) {
  // erase_if's count of removed entries becomes the flag that makes Data.lua render again.
  return std::erase_if(state.markets, [&](const auto& entry) {
           return std::ranges::none_of(list.markets,
                                       [&](const MarketEntry& e) { return e.key == entry.first; });
         }) > 0;
}

}  // namespace

// Each stored or pruned market sets tables_changed_, which tells write_data_addon to render again.
// A NotModified index or a failure leaves the flag as it was.
void PriceDownloads::download(EngineCore& core, SiteSession& session, int64_t now, bool force) {
  State& state = core.state;
  if (!state.session) return;
  const bool interval_passed =
      !state.last_download || seconds_between(now, *state.last_download) >= kPricesInterval;
  // Example: with a last download at 1,000 and now 1,700, the 600-second interval has passed. A
  // failure at 1,680 still holds an unforced try until 1,740.
  if (!force && !(interval_passed && now >= retry_at_)) return;

  const auto failure = [&](const CoreError& e) {
    core.activity.warn(now, fmt::format("Couldn't download prices: {}", e.display()));
    retry_at_ = now + kPricesRetry;
  };

  const auto token = session.ingest_token(core, now);
  if (!token) return;
  std::optional<std::string_view> index_etag;
  if (state.markets_etag) index_etag = *state.markets_etag;
  auto index = core.api.get_conditional(*token, fmt::format("{}/markets.json", core.api.prices()),
                                        index_etag);
  if (!index) return failure(index.error());
  switch (index->kind) {
    case FetchOutcome::Kind::NotModified:
      state.last_download = now;
      return;
    case FetchOutcome::Kind::Unauthorized:
      // The session drops its ingest token, so the next try asks for a new one.
      session.forget_ingest_token();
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
      // Skipped when the path is unchanged and the cached table is at least as new as the listed
      // one.
      if (cached->second.path == entry.path &&
          cached->second.prices->generated >= entry.generated) {
        continue;
      }
      if (cached->second.etag) etag = *cached->second.etag;
    }
    auto file = core.api.get_market(*token, entry.path, etag);
    if (!file) return failure(file.error());
    if (file->kind == FetchOutcome::Kind::NotModified) continue;
    if (file->kind == FetchOutcome::Kind::Unauthorized) {
      session.forget_ingest_token();
      return;
    }
    auto table = prices::parse_current(file->body);
    if (!table) return failure(table.error());
    if (table->key != entry.key) {
      return failure(CoreError::Prices(fmt::format("{} holds {}", entry.path, table->key)));
    }
    state.markets.insert_or_assign(entry.key, MarketCache{entry.path, std::move(file->etag), now,
                                                          PriceTable(std::move(*table))});
    tables_changed_ = true;
    ++stored;
  }
  if (prune_markets(state, *list)) tables_changed_ = true;
  // The index ETag is kept only once every listed market was handled; an earlier failure returns
  // before this.
  state.markets_etag = std::move(index->etag);
  if (stored > 0)
    core.activity.note(now, fmt::format("Downloaded new prices for {} market(s)", stored));
  state.last_download = now;
}

void PriceDownloads::write_data_addon(EngineCore& core, const std::vector<GameInstall>& installs,
                                      int64_t now) {
  const auto& markets = core.state.markets;
  if (markets.empty()) return;
  // The text is rendered only after the tables changed. Clearing the stamps drops the record of
  // which files hold the old text.
  if (tables_changed_) {
    // References, not copies: the tables are only read while Data.lua is
    // rendered.
    std::vector<const MarketPrices*> tables;
    tables.reserve(markets.size());
    int64_t generated = INT64_MIN;
    for (const auto& [key, m] : markets) {
      tables.push_back(&*m.prices);
      // markets is not empty here, so the INT64_MIN start never survives the loop.
      generated = std::max(generated, m.prices->generated);
    }
    data_lua_ = prices::render_data_lua(generated, tables);
    tables_changed_ = false;
    addon_stamps_.clear();
  }
  for (const auto& addons : prices::data_addon_targets(installs)) {
    // Once per run: what saves cut short left. The game's folder may be
    // shared with another user's program, whose write under way is younger.
    if (tidied_.insert(addons).second) prices::remove_leftovers(addons, std::chrono::minutes(1));
    // operator[] creates an empty stamps entry for a folder on first use.
    auto change = prices::install_data_addon(addons, data_lua_, addon_stamps_[addons]);
    if (!change) {
      core.activity.warn(now, fmt::format("Couldn't write prices: {}", change.error().display()));
      continue;
    }
    // Only a new install is recorded and announced; a plain update is silent.
    if (*change == DataAddonChange::Installed) {
      new_addon_dirs_.push_back(addons);
      core.activity.note(now,
                         fmt::format("Installed Tallowmarch_Data in {}", util::lossy_text(addons)));
    }
  }
}

}  // namespace tallowmarch::sync
