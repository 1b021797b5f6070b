#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tallowmarch/error.hpp>
#include <tallowmarch/status.hpp>

#include "json/json.hpp"
#include "prices/market_prices.hpp"

namespace tallowmarch {

struct Settings {
  bool share = true;
  std::vector<std::filesystem::path> paths;
  bool staging = false;
  bool auto_update = true;
  std::optional<std::string> site_url;
  std::optional<std::string> ingest_url;
  std::optional<std::string> prices_url;

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct UploadRecord {
  std::string uuid;
  std::string market;
  int64_t time = 0;
  int64_t auctions = 0;
  UploadStatus status = UploadStatus::Pending;
  uint32_t attempts = 0;
  int64_t at = 0;
  std::optional<std::string> note;

  friend bool operator==(const UploadRecord&, const UploadRecord&) = default;
};

struct MarketCache {
  std::string path;
  std::optional<std::string> etag;
  int64_t fetched_at = 0;
  PriceTable prices;  // replaced whole by a download, never changed in place

  friend bool operator==(const MarketCache&, const MarketCache&) = default;
};

// What State::load found wrong with state.json; all empty when the file was
// read, or when there was none.
struct StateLoadReport {
  // Why the file could not be used, as the player reads it.
  std::optional<std::string> problem;
  // The file was moved aside, to here: the defaults stand.
  std::optional<std::filesystem::path> kept_as;
  // The file is still in place (it could not be read, or not be moved
  // aside): nothing may be written over it.
  bool held = false;
};

struct State {
  // Persisted, in the order of state.json.
  Settings settings;
  std::optional<std::string> file_session;
  std::optional<std::string> account;
  std::map<std::string, UploadRecord> uploads;  // byte order of the scan id
  std::optional<std::string> markets_etag;
  std::map<std::string, MarketCache> markets;  // byte order of the market key
  std::optional<int64_t> last_download;
  // A digest of a session that was signed out while the credential store
  // could not delete it: a stored session with this digest is never used,
  // and is deleted once the store works. Written only when set.
  std::optional<std::string> revoked_session;

  // In memory only: the site session, wherever it is kept.
  std::optional<std::string> session;

  // Reads state.json. Never fails: problems are logged and replaced by
  // defaults. A file that is no state file (it does not parse, is larger
  // than state::kMaxFileBytes, or is not a regular file) is moved aside as
  // state.json.bad-N; one that exists but cannot be read stays in place,
  // `report.held`.
  static State load(const std::filesystem::path& data_dir, StateLoadReport& report);
  static State load(const std::filesystem::path& data_dir);

  // Writes state.json, creating the data folder when missing.
  Result<void> save(const std::filesystem::path& data_dir);

  friend bool operator==(const State&, const State&) = default;
};

std::filesystem::path state_path(const std::filesystem::path& data_dir);

namespace state {

// The file form of state.json, byte for byte.
std::string to_json(const State& s);
// The file form with every price table written as its serial in place of
// its rows: two states with equal summaries have equal file forms, and the
// summary costs nothing of the tables (the bulk of the file).
std::string summary_json(const State& s);

// Writes `bytes` as state.json, creating the data folder when missing.
Result<void> write_file(const std::filesystem::path& data_dir, std::string_view bytes);

// Reads the file form; the error is the JSON reader's message.
json::Read<State> from_json(std::string_view bytes);
// The same, read in place when `bytes` owns room beyond its size
// (json::kReadAhead, as platform::read_file leaves), else from a copy.
json::Read<State> from_json_in_place(const std::string& bytes);

// The two readers behind from_json, apart, so that the fast one can be held
// to the plain one: the plain reader's value or error, and the fast
// reader's value or nothing where it gives up (always nothing in a build
// without it).
json::Read<State> from_json_plain(std::string_view bytes);
std::optional<State> from_json_simd(std::string_view bytes);

}  // namespace state
}  // namespace tallowmarch
