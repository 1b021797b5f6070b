/*
 * Describes the persisted state as JSON records, and reads and writes state.json through them. One
 * description, built by state_json, serves both the full file form and the summary. The summary
 * differs only in writing each price table as its serial. from_json and from_json_in_place choose
 * the fast or plain reader when the code is built. State::load reads the bytes and parses them; on
 * failure it sets the file aside or holds it, recording what it did in the report. save writes the
 * full form atomically, for the owner only.
 */
#include "state/state.hpp"

#include <fmt/format.h>

#include "json/stream.hpp"
#if TALLOWMARCH_FAST_JSON
#include "json/fast.hpp"
#endif
#include "log/log.hpp"
#include "platform/path_text.hpp"
#include "platform/private_folder.hpp"
#include "platform/write_atomic.hpp"
#include "state/state_read.hpp"
#include "util/paths.hpp"

namespace tallowmarch {

namespace {

// Indexed by UploadStatus's underlying value in upload_status_name and used as the status names in
// JSON, so the order must follow the enum's.
constexpr std::string_view kStatusNames[] = {"pending", "uploaded", "duplicate", "refused",
                                             "skipped"};

auto logger() {
  // Static, so the logger is looked up once per process.
  static auto l = log::get("tallowmarch_core::state");
  return l;
}

using json::Read;
using json::Value;

// Paths are written as text, with U+FFFD for bytes that are not UTF-8.
struct PathText {
  // A value that is not a JSON string gives the string reader's error; otherwise the UTF-8 text
  // becomes a path.
  static Read<std::filesystem::path> read(const Value& v) {
    auto s = json::read_string(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return from_text(std::move(*s));
  }
  static Read<std::filesystem::path> from_text(std::string s) {
    return platform::path_from_utf8(s);
  }
  // Lossy on write: a path with bytes that are not UTF-8 reads back with U+FFFD in their place, so
  // not as the same path.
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

// status is read and written by name through kStatusNames, not as a number.
constexpr auto kUploadRecordJson = json::record<UploadRecord>(
    "struct UploadRecord", json::required<&UploadRecord::uuid>("uuid"),
    json::required<&UploadRecord::market>("market"), json::required<&UploadRecord::time>("time"),
    json::required<&UploadRecord::auctions>("auctions"),
    json::required<&UploadRecord::status>("status", json::names<UploadStatus>(kStatusNames)),
    json::required<&UploadRecord::attempts>("attempts"), json::required<&UploadRecord::at>("at"),
    json::when_set<&UploadRecord::note>("note"));

// The state's description, with `tables` for the markets' price tables.
template <typename Tables>
constexpr auto state_json(Tables tables) {
  // prices takes the caller's description of a table: the only part that differs between the file
  // form and the summary.
  const auto market_cache =
      json::record<MarketCache>("struct MarketCache", json::required<&MarketCache::path>("path"),
                                json::defaulted<&MarketCache::etag>("etag"),
                                json::required<&MarketCache::fetched_at>("fetched_at"),
                                json::required<&MarketCache::prices>("prices", tables));
  return json::record<State>(
      "struct State", json::defaulted<&State::settings>("settings", kSettingsJson),
      // Holds the site session only while the credential store cannot.
      json::when_set<&State::file_session>("session"), json::defaulted<&State::account>("account"),
      json::defaulted<&State::uploads>("uploads", json::map_of(kUploadRecordJson)),
      json::defaulted<&State::markets_etag>("markets_etag"),
      json::defaulted<&State::markets>("markets", json::map_of(market_cache)),
      json::defaulted<&State::last_download>("last_download"),
      json::when_set<&State::revoked_session>("revoked_session"));
}

constexpr auto kStateJson = state_json(prices::kPriceTableJson);

// A price table written as its serial: what stands for its bytes in the
// summary of the file form. Never read.
struct TableSerial {
  static Read<PriceTable> read(const Value&) {
    return std::unexpected(std::string("a price table's serial is never read"));
  }
  static void write(json::PrettyWriter& w, const PriceTable& t) { w.unsigned_integer(t.serial()); }
};

constexpr auto kStateSummaryJson = state_json(TableSerial{});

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
  // For example, 10 uploads and one market of 1,000 rows reserve 1024 + 5,120 + 512 + 192,000 =
  // 198,656 bytes.
  for (const auto& [key, m] : s.markets) estimate += 512 + 192 * m.prices->rows.size();
  std::string out;
  out.reserve(estimate);
  json::PrettyWriter w(out);
  kStateJson.write(w, s);
  return out;
}

std::string summary_json(const State& s) {
  std::string out;
  // Tables appear here as single numbers, so each market counts a flat 256 bytes with no per-row
  // term.
  out.reserve(1024 + 512 * s.uploads.size() + 256 * s.markets.size());
  json::PrettyWriter w(out);
  kStateSummaryJson.write(w, s);
  return out;
}

Result<void> write_file(const std::filesystem::path& data_dir, std::string_view bytes) {
  // Checked before the folder is made, so an oversized state changes nothing on disk.
  if (bytes.size() > kMaxFileBytes) {
    return std::unexpected(CoreError::Io(
        state_path(data_dir), fmt::format("the settings would be larger than {}", kMaxFileText),
        std::make_error_code(std::errc::file_too_large)));
  }
  // Nobody else may replace the files in it.
  if (const auto ec = platform::create_private_folder(data_dir))
    return std::unexpected(CoreError::Io(data_dir, ec));

  return platform::write_atomic(state_path(data_dir), bytes, platform::FileAccess::OwnerOnly);
}

json::Read<State> from_json(std::string_view bytes) {
#if TALLOWMARCH_FAST_JSON
  // The third argument is the size here and the capacity in from_json_in_place, the only
  // difference between the two.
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

json::Read<State> from_json_plain(std::string_view bytes) {
  return json::read_document(kStateJson, bytes);
}

std::optional<State> from_json_simd([[maybe_unused]] std::string_view bytes) {
#if TALLOWMARCH_FAST_JSON
  return json::read_document_simd(kStateJson, bytes, bytes.size());
#else
  return std::nullopt;
#endif
}

}  // namespace state

namespace {

// Moves a file that cannot be used aside, so that the first save starts
// afresh without losing its bytes; one that cannot be moved is held.
void discard(const std::filesystem::path& path, std::string problem, StateLoadReport& report) {
  const auto text = util::lossy_text(path);
  // On success the report names the state.json.bad-N path, and held stays false, so saves may
  // write a fresh file.
  if (auto moved = state::set_aside(path)) {
    logger()->warn("{}: {}; starting fresh (the file is kept as {})", text, problem,
                   util::lossy_text(*moved));
    report.kept_as = std::move(*moved);
  } else {
    logger()->warn(
        "{}: {}; starting fresh, but nothing is saved over it (couldn't move it aside: {})", text,
        problem, moved.error().message());
    // held keeps later saves from writing over the file that could not be moved.
    report.held = true;
  }
  // Set in both branches, so a discarded file always leaves a problem in the report.
  report.problem = std::move(problem);
}

}  // namespace

State State::load(const std::filesystem::path& data_dir) {
  StateLoadReport ignored;
  return load(data_dir, ignored);
}

State State::load(const std::filesystem::path& data_dir, StateLoadReport& report) {
  State s;
  // Cleared first, so a reused report never keeps the previous load's findings.
  report = {};
  const auto path = state_path(data_dir);
  auto bytes = state::read_bytes(path);
  if (!bytes) {
    std::string problem = state::read_error_text(bytes.error());
    // A pipe, folder, device or oversized file is discarded like one that does not parse; any
    // other read error leaves the file in place.
    if (state::not_a_state_file(bytes.error())) {
      discard(path, std::move(problem), report);
    } else {
      logger()->warn("{}: {}; running on defaults without saving until it can be read",
                     util::lossy_text(path), problem);
      report.problem = std::move(problem);
      report.held = true;
    }
    return s;
  }
  // No state.json at all: defaults with an empty report, and the first save creates the file.
  if (!*bytes) return s;
  if (auto parsed = state::from_json_in_place(**bytes)) {
    s = std::move(*parsed);
  } else {
    discard(path, parsed.error(), report);
  }
  return s;
}

Result<void> State::save(const std::filesystem::path& data_dir) {
  // Builds the whole file form on every call; StateFile::save is the path that skips unchanged
  // writes.
  return state::write_file(data_dir, state::to_json(*this));
}

}  // namespace tallowmarch
