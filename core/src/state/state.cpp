#include "state/state.hpp"

#include <fmt/format.h>

#include "json/stream.hpp"
#if TALLOWMARCH_FAST_JSON
#include "json/fast.hpp"
#endif
#include "log/log.hpp"
#include "platform/path_text.hpp"
#include "platform/read_file.hpp"
#include "platform/write_atomic.hpp"
#include "util/paths.hpp"

namespace tallowmarch {

namespace {

constexpr std::string_view kStatusNames[] = {"pending", "uploaded", "duplicate", "refused",
                                             "skipped"};

auto logger() {
  static auto l = log::get("tallowmarch_core::state");
  return l;
}

using json::Read;
using json::Value;

// Paths are written as text, with U+FFFD for bytes that are not UTF-8.
struct PathText {
  static Read<std::filesystem::path> read(const Value& v) {
    auto s = json::read_string(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return from_text(std::move(*s));
  }
  static Read<std::filesystem::path> from_text(std::string s) {
    return platform::path_from_utf8(s);
  }
  static void write(json::PrettyWriter& w, const std::filesystem::path& p) {
    w.string(util::lossy_text(p));
  }
};

constexpr auto kSettingsJson =
    json::record<Settings>("struct Settings", json::defaulted<&Settings::share>("share"),
                           json::defaulted<&Settings::paths>("paths", json::seq_of(PathText{})),
                           json::defaulted<&Settings::staging>("staging"),
                           json::defaulted<&Settings::auto_update>("auto_update"),
                           json::defaulted<&Settings::site_url>("site_url"),
                           json::defaulted<&Settings::ingest_url>("ingest_url"),
                           json::defaulted<&Settings::prices_url>("prices_url"));

constexpr auto kUploadRecordJson = json::record<UploadRecord>(
    "struct UploadRecord", json::required<&UploadRecord::uuid>("uuid"),
    json::required<&UploadRecord::market>("market"), json::required<&UploadRecord::time>("time"),
    json::required<&UploadRecord::auctions>("auctions"),
    json::required<&UploadRecord::status>("status", json::names<UploadStatus>(kStatusNames)),
    json::required<&UploadRecord::attempts>("attempts"), json::required<&UploadRecord::at>("at"),
    json::when_set<&UploadRecord::note>("note"));

constexpr auto kMarketCacheJson = json::record<MarketCache>(
    "struct MarketCache", json::required<&MarketCache::path>("path"),
    json::defaulted<&MarketCache::etag>("etag"),
    json::required<&MarketCache::fetched_at>("fetched_at"),
    json::required<&MarketCache::prices>("prices", prices::kMarketPricesJson));

constexpr auto kStateJson = json::record<State>(
    "struct State", json::defaulted<&State::settings>("settings", kSettingsJson),
    // Holds the site session only while the credential store cannot.
    json::when_set<&State::file_session>("session"), json::defaulted<&State::account>("account"),
    json::defaulted<&State::uploads>("uploads", json::map_of(kUploadRecordJson)),
    json::defaulted<&State::markets_etag>("markets_etag"),
    json::defaulted<&State::markets>("markets", json::map_of(kMarketCacheJson)),
    json::defaulted<&State::last_download>("last_download"));

}  // namespace

std::string_view upload_status_name(UploadStatus s) {
  return kStatusNames[static_cast<size_t>(s)];
}

std::filesystem::path state_path(const std::filesystem::path& data_dir) {
  return data_dir / "state.json";
}

namespace state {

std::string to_json(const State& s) {
  // Room for the whole file up front: growing a buffer of many MiB by
  // doubling costs more than writing it. The estimate errs on the large side
  // for typical rows (a price row takes about 170 bytes).
  size_t estimate = 1024 + 512 * s.uploads.size();
  for (const auto& [key, m] : s.markets) estimate += 512 + 192 * m.prices.rows.size();
  std::string out;
  out.reserve(estimate);
  json::PrettyWriter w(out);
  kStateJson.write(w, s);
  return out;
}

void to_json(const State& s, std::string& out, size_t piece,
             const std::function<void(std::string&)>& drain) {
  json::PrettyWriter w(out, piece, drain);
  kStateJson.write(w, s);
}

Result<void> write_file(const std::filesystem::path& data_dir, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(CoreError::Io(data_dir, ec));

  return platform::write_atomic(state_path(data_dir), bytes, platform::FileAccess::OwnerOnly);
}

json::Read<State> from_json(std::string_view bytes) {
#if TALLOWMARCH_FAST_JSON
  return json::read_document_fast(kStateJson, bytes, bytes.size());
#else
  return json::read_document(kStateJson, bytes);
#endif
}

json::Read<State> from_json_in_place(const std::string& bytes) {
#if TALLOWMARCH_FAST_JSON
  return json::read_document_fast(kStateJson, bytes, bytes.capacity());
#else
  return json::read_document(kStateJson, bytes);
#endif
}

}  // namespace state

State State::load(const std::filesystem::path& data_dir) {
  State s;
  const auto path = state_path(data_dir);
  if (auto bytes = platform::read_file(path)) {
    if (auto parsed = state::from_json_in_place(*bytes)) {
      s = std::move(*parsed);
    } else {
      // Starting fresh replaces the file at the end of the first pass; keep
      // its bytes beside it so the player's settings and history can be
      // recovered by hand.
      auto bad = path;
      bad += ".bad";
      if (auto kept = platform::write_atomic(bad, *bytes, platform::FileAccess::OwnerOnly); kept) {
        logger()->warn("{}: {}; starting fresh (the unreadable file is kept as {})",
                       util::lossy_text(path), parsed.error(), util::lossy_text(bad));
      } else {
        logger()->warn("{}: {}; starting fresh (couldn't keep a copy: {})", util::lossy_text(path),
                       parsed.error(), kept.error().display());
      }
    }
  }

  return s;
}

Result<void> State::save(const std::filesystem::path& data_dir) {
  return state::write_file(data_dir, state::to_json(*this));
}

}  // namespace tallowmarch
