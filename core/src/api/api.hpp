#pragma once

// The engine's one client for the site service (sign-in, session, ingest-token
// exchange, sign-out) and the ingest service (scan uploads, price files).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tallowmarch/error.hpp>
#include <tallowmarch/http.hpp>

namespace tallowmarch {

// The describing data of one scan upload, borrowed from the caller.
struct UploadMeta {
  std::string_view upload_id;      // X-Scan-Id
  std::string_view market;         // X-Market
  std::string_view game_version;   // X-Game-Version
  std::string_view addon_version;  // X-Addon-Version
  int64_t finished_at = 0;         // X-Finished-At
  int64_t build = 0;               // X-Build
  int64_t interface = 0;           // X-Interface
  uint64_t auctions = 0;           // X-Auctions
};

struct UploadOutcome {
  enum class Kind { Accepted, Duplicate, Refused, Unauthorized, Failed };
  Kind kind;
  std::string text;  // Refused and Failed: the description

  static UploadOutcome Accepted() { return {Kind::Accepted, {}}; }
  static UploadOutcome Duplicate() { return {Kind::Duplicate, {}}; }
  static UploadOutcome Refused(std::string t) { return {Kind::Refused, std::move(t)}; }
  static UploadOutcome Unauthorized() { return {Kind::Unauthorized, {}}; }
  static UploadOutcome Failed(std::string t) { return {Kind::Failed, std::move(t)}; }

  friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

struct FetchOutcome {
  enum class Kind { NotModified, Fetched, Unauthorized };
  Kind kind;
  std::optional<std::string> etag;  // Fetched only
  std::string body;                 // Fetched only: the raw bytes

  static FetchOutcome NotModified() { return {Kind::NotModified, {}, {}}; }
  static FetchOutcome Fetched(std::optional<std::string> etag, std::string body) {
    return {Kind::Fetched, std::move(etag), std::move(body)};
  }
  static FetchOutcome Unauthorized() { return {Kind::Unauthorized, {}, {}}; }

  friend bool operator==(const FetchOutcome&, const FetchOutcome&) = default;
};

class Api {
 public:
  // Each address: the given text when present (empty included), else the
  // built-in one; every trailing "/" removed. `limits` stays at its default in
  // the program.
  static Api create(std::optional<std::string> site, std::optional<std::string> ingest,
                    std::optional<std::string> prices, http::Limits limits = {});

  const std::string& site() const { return site_; }
  const std::string& ingest() const { return ingest_; }
  const std::string& prices() const { return prices_; }
  const std::string& user_agent() const { return user_agent_; }
  const http::Agent& agent() const { return agent_; }

  // GET "{site}/api/auth/{endpoint}" with the session as bearer; any status
  // is a reply. The body is read up to 10 MiB.
  Result<http::Reply> auth_get(std::string_view endpoint, std::string_view session) const;

  // The ingest token, or none when the site no longer accepts the session.
  Result<std::optional<std::string>> token(std::string_view session) const;
  // The account name; none when the site answers null.
  Result<std::optional<std::string>> get_session(std::string_view session) const;
  Result<void> sign_out(std::string_view session) const;

  Result<FetchOutcome> get_conditional(std::string_view ingest_token, std::string_view url,
                                       std::optional<std::string_view> etag) const;
  // A price file under the prices base; paths that could leave it are refused
  // before any request.
  Result<FetchOutcome> get_market(std::string_view ingest_token, std::string_view path,
                                  std::optional<std::string_view> etag) const;

  UploadOutcome upload_scan(std::string_view ingest_token, const UploadMeta& meta,
                            std::span<const uint8_t> body) const;

 private:
  Api(std::string site, std::string ingest, std::string prices, http::Limits limits);

  std::string site_;
  std::string ingest_;
  std::string prices_;
  std::string user_agent_;
  http::Agent agent_;
};

namespace api {

// The hosts of the built-in addresses, each reached over HTTPS.
inline constexpr std::string_view kSiteHost = "tallowmarch.app";
inline constexpr std::string_view kIngestHost = "ingest.tallowmarch.app";

inline constexpr size_t kJsonLimit = 10 * http::kMiB;
inline constexpr size_t kPriceFileLimit = 64 * http::kMiB;

// Built-in service addresses, used when the settings leave them unset.
std::string default_site_address();
std::string default_ingest_address();
std::string default_prices_address();

// The User-Agent of every request the Api makes.
std::string user_agent();

// Decimal text with a leading "-" when negative.
std::string header_int(int64_t value);

// Removes every trailing "/".
std::string trim_trailing_slashes(std::string address);

}  // namespace api
}  // namespace tallowmarch
