/*
 * Accepts scan uploads on POST /v1/scans. It checks the bearer token, the media type and each
 * required X- header, decodes the zstd-compressed KSF1 body, and requires its row count to equal
 * X-Auctions. The checks run in that order and the first failure sets the reply. A new scan id is
 * stored with its headers, rows and raw body and answered 202, while a repeated id only bumps the
 * stored upload count and is answered 200. The FakeNetwork accessors at the end read, list in
 * arrival order and clear the stored scans under the server mutex.
 */
#include "ingest.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "network.hpp"

namespace tallowmarch::fakenet {
namespace {

constexpr std::string_view kScanMediaType = "application/vnd.tallowmarch.ksf1+zstd";

// Accepts exactly 36 characters: dashes at positions 8, 13, 18 and 23, and hex digits of either
// case everywhere else.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The decimal form the engine writes: optional "-", no "+", no leading zeros.
template <typename Int>
std::optional<Int> canonical_int(std::string_view text) {
  Int value{};
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Round-tripping through to_string rejects non-canonical spellings. For example, "042" parses to
  // 42 but prints as "42", and "-0" prints as "0", so both are refused.
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

// The key must have exactly two dashes, giving region-realm-faction. The region is one of the five
// names or "R" followed by one to three digits that do not start with 0, such as "R12". So
// "EU-Silvermoon-Horde" passes, while "EU-Silver-moon-Horde" fails on its third dash.
bool valid_market_key(std::string_view key) {
  const auto first = key.find('-');
  // When there is no first dash, second stays npos and the key is rejected below.
  const auto second = first == std::string_view::npos ? first : key.find('-', first + 1);
  if (second == std::string_view::npos || key.find('-', second + 1) != std::string_view::npos) {
    return false;
  }
  const auto region = key.substr(0, first);
  const auto realm = key.substr(first + 1, second - first - 1);
  const auto faction = key.substr(second + 1);
  const bool named =
      region == "US" || region == "EU" || region == "KR" || region == "TW" || region == "CN";
  const bool numbered =
      region.size() >= 2 && region.size() <= 4 && region[0] == 'R' && region[1] != '0' &&
      std::ranges::all_of(region.substr(1), [](unsigned char c) { return std::isdigit(c) != 0; });
  const bool realm_ok =
      !realm.empty() && realm.size() <= 32 &&
      std::ranges::all_of(realm, [](unsigned char c) { return std::isalnum(c) != 0; });
  return (named || numbered) && realm_ok &&
         (faction == "Alliance" || faction == "Horde" || faction == "Neutral");
}

// The one value of a required upload header, or a 400 reply.
std::optional<std::string> upload_header(const Request& req, httplib::Response& res,
                                         std::string_view name) {
  // Stored header names are lowercased, so the lookup lowercases too. A header sent twice is
  // refused rather than one copy being picked.
  const auto [first, last] = req.headers.equal_range(lower(name));
  if (first == last) {
    reply_text(res, 400, "missing " + std::string(name));
    return std::nullopt;
  }
  if (std::next(first) != last) {
    reply_text(res, 400, std::string(name) + " given twice");
    return std::nullopt;
  }
  return first->second;
}

template <typename Int>
std::optional<Int> numeric_header(const Request& req, httplib::Response& res,
                                  std::string_view name) {
  // Each failing step has already written its own 400 reply, so the caller only needs to stop.
  auto text = upload_header(req, res, name);
  if (!text) return std::nullopt;
  auto value = canonical_int<Int>(*text);
  if (!value) reply_text(res, 400, "bad " + std::string(name) + ": " + *text);
  return value;
}

// Headers are checked in this fixed order, and the reply names the first bad one. The two version
// headers only need to be present exactly once.
std::optional<UploadHeaders> read_upload_headers(const Request& req, httplib::Response& res) {
  auto scan_id = upload_header(req, res, "X-Scan-Id");
  if (!scan_id) return std::nullopt;
  if (!is_uuid(*scan_id)) {
    reply_text(res, 400, "bad X-Scan-Id: " + *scan_id);
    return std::nullopt;
  }
  auto market = upload_header(req, res, "X-Market");
  if (!market) return std::nullopt;
  if (!valid_market_key(*market)) {
    reply_text(res, 400, "bad X-Market: " + *market);
    return std::nullopt;
  }
  auto finished_at = numeric_header<std::int64_t>(req, res, "X-Finished-At");
  if (!finished_at) return std::nullopt;
  auto build = numeric_header<std::int64_t>(req, res, "X-Build");
  if (!build) return std::nullopt;
  auto interface = numeric_header<std::int64_t>(req, res, "X-Interface");
  if (!interface) return std::nullopt;
  auto game_version = upload_header(req, res, "X-Game-Version");
  if (!game_version) return std::nullopt;
  auto addon_version = upload_header(req, res, "X-Addon-Version");
  if (!addon_version) return std::nullopt;
  auto auctions = numeric_header<std::uint64_t>(req, res, "X-Auctions");
  if (!auctions) return std::nullopt;
  return UploadHeaders{*scan_id,   *market,       *finished_at,   *build,
                       *interface, *game_version, *addon_version, *auctions};
}

}  // namespace

void Ingest::install_routes() {
  // wrap logs the request and applies the Scans endpoint's delay and canned reply before upload
  // runs.
  server.http.Post("/v1/scans", server.wrap(Endpoint::Scans,
                                            [this](auto& req, auto& res) { upload(req, res); }));
}

void Ingest::upload(const Request& req, httplib::Response& res) {
  // The token is checked first, so an unauthorized upload gets 401 even when its body is also bad.
  if (!server.ingest_token_ok(req, res)) return;
  // The comparison is exact, so a Content-Type carrying parameters is refused. An absent header
  // compares unequal and is reported as "none".
  if (req.header("content-type") != kScanMediaType) {
    return reply_text(res, 415,
                      "expected Content-Type " + std::string(kScanMediaType) + ", got " +
                          req.header("content-type").value_or("none"));
  }
  auto headers = read_upload_headers(req, res);
  if (!headers) return;
  // Decoding runs before the lock is taken, so a large body does not stall other handlers.
  auto rows = decode_ksf1(req.body);
  if (!rows) return reply_text(res, 400, "body does not decode: " + rows.error());
  if (rows->size() != headers->auctions) {
    return reply_text(res, 400,
                      "X-Auctions " + std::to_string(headers->auctions) + " but the body has " +
                          std::to_string(rows->size()) + " rows");
  }
  std::lock_guard lock(server.mutex);
  const Json reply = {{"scanId", headers->scan_id}, {"auctions", rows->size()}};
  // A repeat reports this upload's row count but leaves the first stored scan unchanged.
  if (auto it = scans.find(headers->scan_id); it != scans.end()) {
    ++it->second.uploads;
    return reply_json(res, 200, reply);
  }
  // scans is ordered by id, so scan_order is what keeps first-arrival order.
  scan_order.push_back(headers->scan_id);
  // The id is copied because *headers is moved out on the next line.
  const std::string id = headers->scan_id;
  scans.emplace(id, StoredScan{std::move(*headers), std::move(*rows), req.body, 1});
  reply_json(res, 202, reply);
}

void FakeNetwork::set_ingest_token(std::string token) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->server.ingest_token = std::move(token);
}

std::string FakeNetwork::ingest_token() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->server.ingest_token;
}

std::optional<StoredScan> FakeNetwork::scan(std::string_view scan_id) const {
  std::lock_guard lock(impl_->server.mutex);
  auto it = impl_->ingest.scans.find(scan_id);
  if (it == impl_->ingest.scans.end()) return std::nullopt;
  // Returns a copy, so later uploads or clear_scans do not affect what the test holds.
  return it->second;
}

std::vector<std::string> FakeNetwork::scan_ids() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->ingest.scan_order;
}

void FakeNetwork::clear_scans() {
  std::lock_guard lock(impl_->server.mutex);
  // The map and the order list are cleared together so that they stay in step.
  impl_->ingest.scans.clear();
  impl_->ingest.scan_order.clear();
}

}  // namespace tallowmarch::fakenet
