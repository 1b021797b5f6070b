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
  MarketPrices prices;

  friend bool operator==(const MarketCache&, const MarketCache&) = default;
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

  // In memory only: the site session, wherever it is kept.
  std::optional<std::string> session;

  // Reads state.json. Never fails: problems are logged and replaced by
  // defaults (an unreadable file is kept beside it as state.json.bad).
  static State load(const std::filesystem::path& data_dir);

  // Writes state.json, creating the data folder when missing.
  Result<void> save(const std::filesystem::path& data_dir);

  friend bool operator==(const State&, const State&) = default;
};

std::filesystem::path state_path(const std::filesystem::path& data_dir);

namespace state {

// The file form of state.json, byte for byte.
std::string to_json(const State& s);
// The same through `out`, which `drain` is given (and empties) whenever it
// holds `piece` bytes or more; the rest is left in `out`.
void to_json(const State& s, std::string& out, size_t piece,
             const std::function<void(std::string&)>& drain);

// Writes `bytes` as state.json, creating the data folder when missing.
Result<void> write_file(const std::filesystem::path& data_dir, std::string_view bytes);

// Reads the file form; the error is the JSON reader's message.
json::Read<State> from_json(std::string_view bytes);
// The same, read in place when `bytes` owns room beyond its size
// (json::kReadAhead, as platform::read_file leaves), else from a copy.
json::Read<State> from_json_in_place(const std::string& bytes);

}  // namespace state
}  // namespace tallowmarch
