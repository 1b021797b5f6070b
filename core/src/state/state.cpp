#include "state/state.hpp"



#include <fmt/format.h>

#include "log/log.hpp"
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

using json::field;
using json::nullable;
using json::Read;
using json::Value;

Read<std::vector<std::filesystem::path>> read_paths(const Value& v) {
  std::vector<std::filesystem::path> out;
  auto r = json::read_seq(v, [&](const Value& item) -> Read<void> {
    auto s = json::read_string(item);
    if (!s) return std::unexpected(s.error());
    out.emplace_back(std::move(*s));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Read<Settings> read_settings(const Value& v) {
  Settings s;
  auto r =
      json::read_record(v, "struct Settings",
                        {
                            field("share", false, s.share, json::read_bool),
                            field("paths", false, s.paths, read_paths),
                            field("staging", false, s.staging, json::read_bool),
                            field("auto_update", false, s.auto_update, json::read_bool),
                            field("site_url", false, s.site_url, nullable(json::read_string)),
                            field("ingest_url", false, s.ingest_url, nullable(json::read_string)),
                            field("prices_url", false, s.prices_url, nullable(json::read_string)),
                        },
                        0);
  if (!r) return std::unexpected(r.error());
  return s;
}

Read<UploadStatus> read_status(const Value& v) {
  auto i = json::read_unit_variant(v, kStatusNames);
  if (!i) return std::unexpected(i.error());
  return static_cast<UploadStatus>(*i);
}

Read<UploadRecord> read_upload(const Value& v) {
  UploadRecord u;
  auto r = json::read_record(v, "struct UploadRecord",
                             {
                                 field("uuid", true, u.uuid, json::read_string),
                                 field("market", true, u.market, json::read_string),
                                 field("time", true, u.time, json::read_i64),
                                 field("auctions", true, u.auctions, json::read_i64),
                                 field("status", true, u.status, read_status),
                                 field("attempts", true, u.attempts, json::read_u32),
                                 field("at", true, u.at, json::read_i64),
                                 field("note", false, u.note, nullable(json::read_string)),
                             },
                             7);
  if (!r) return std::unexpected(r.error());
  return u;
}

Read<MarketCache> read_market(const Value& v) {
  MarketCache m;
  auto r = json::read_record(v, "struct MarketCache",
                             {
                                 field("path", true, m.path, json::read_string),
                                 field("etag", false, m.etag, nullable(json::read_string)),
                                 field("fetched_at", true, m.fetched_at, json::read_i64),
                                 field("prices", true, m.prices, prices::read_market_prices),
                             },
                             4);
  if (!r) return std::unexpected(r.error());
  return m;
}

// An object keyed by id; a key given twice keeps the later value.
template <typename T, typename F>
auto map_of(F read_value) {
  return [read_value](const Value& v) -> Read<std::map<std::string, T>> {
    std::map<std::string, T> out;
    auto r = json::read_map(v, [&](const std::string& key, const Value& item) -> Read<void> {
      auto value = read_value(item);
      if (!value) return std::unexpected(value.error());
      out.insert_or_assign(key, std::move(*value));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  };
}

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
  w.begin_object();

  w.key("settings");
  w.begin_object();
  w.key("share");
  w.boolean(s.settings.share);
  w.key("paths");
  w.begin_array();
  for (const auto& p : s.settings.paths) w.string(util::lossy_text(p));
  w.end_array();
  w.key("staging");
  w.boolean(s.settings.staging);
  w.key("auto_update");
  w.boolean(s.settings.auto_update);
  w.key("site_url");
  w.optional_string(s.settings.site_url);
  w.key("ingest_url");
  w.optional_string(s.settings.ingest_url);
  w.key("prices_url");
  w.optional_string(s.settings.prices_url);
  w.end_object();

  if (s.file_session) {
    w.key("session");
    w.string(*s.file_session);
  }
  w.key("account");
  w.optional_string(s.account);

  w.key("uploads");
  w.begin_object();
  for (const auto& [id, u] : s.uploads) {
    w.key(id);
    w.begin_object();
    w.key("uuid");
    w.string(u.uuid);
    w.key("market");
    w.string(u.market);
    w.key("time");
    w.integer(u.time);
    w.key("auctions");
    w.integer(u.auctions);
    w.key("status");
    w.string(upload_status_name(u.status));
    w.key("attempts");
    w.unsigned_integer(u.attempts);
    w.key("at");
    w.integer(u.at);
    if (u.note) {
      w.key("note");
      w.string(*u.note);
    }
    w.end_object();
  }
  w.end_object();

  w.key("markets_etag");
  w.optional_string(s.markets_etag);

  w.key("markets");
  w.begin_object();
  for (const auto& [key, m] : s.markets) {
    w.key(key);
    w.begin_object();
    w.key("path");
    w.string(m.path);
    w.key("etag");
    w.optional_string(m.etag);
    w.key("fetched_at");
    w.integer(m.fetched_at);
    w.key("prices");
    prices::write_market_prices(w, m.prices);
    w.end_object();
  }
  w.end_object();

  w.key("last_download");
  if (s.last_download) {
    w.integer(*s.last_download);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

json::Read<State> from_json(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  State s;
  auto r = json::read_record(
      *doc, "struct State",
      {
          field("settings", false, s.settings, read_settings),
          field("session", false, s.file_session, nullable(json::read_string)),
          field("account", false, s.account, nullable(json::read_string)),
          field("uploads", false, s.uploads, map_of<UploadRecord>(read_upload)),
          field("markets_etag", false, s.markets_etag, nullable(json::read_string)),
          field("markets", false, s.markets, map_of<MarketCache>(read_market)),
          field("last_download", false, s.last_download, nullable(json::read_i64)),
      },
      0);
  if (!r) return std::unexpected(r.error());
  return s;
}

}  // namespace state

State State::load(const std::filesystem::path& data_dir) {
  State s;
  const auto path = state_path(data_dir);
  if (auto bytes = platform::read_file(path)) {
    if (auto parsed = state::from_json(*bytes)) {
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
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(CoreError::Io(data_dir, ec));

  return platform::write_atomic(state_path(data_dir), state::to_json(*this),
                                 platform::FileAccess::OwnerOnly);
}

}  // namespace tallowmarch
