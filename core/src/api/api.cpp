/*
 * Implements the Api client. Each call builds an http::Request carrying the stored User-Agent and
 * a bearer credential, sends it through the one agent with a cap on the reply body, and maps the
 * status to a Result or an outcome value. Auth calls go to the site address and decode JSON bodies
 * through the record schemas below. Price fetches go to the prices address, and uploads go to the
 * ingest address. Transport failures and unreadable bodies become CoreError::Network, a rejected
 * market path becomes CoreError::Prices, and upload_scan reports everything through UploadOutcome
 * instead.
 */
#include "api/api.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/record.hpp"
#include "util/utf8.hpp"

namespace tallowmarch {

namespace {

#if defined(_WIN32)
// Part of the User-Agent, chosen at compile time; every build that is neither Windows nor Apple
// reports linux.
constexpr std::string_view kOsName = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOsName = "macos";
#else
constexpr std::string_view kOsName = "linux";
#endif

// TALLOWMARCH_VERSION comes from the build and must be usable as a constant string_view.
constexpr std::string_view kVersion = TALLOWMARCH_VERSION;
constexpr std::string_view kScanType = "application/vnd.tallowmarch.ksf1+zstd";

// The credential is inserted unchanged; the agent refuses the whole request if it holds CR, LF or
// NUL.
std::string bearer(std::string_view credential) {
  return fmt::format("Bearer {}", credential);
}

// These structs hold only the fields that the schemas below read from the JSON replies.
struct Token {
  std::string token;
};
struct User {
  std::string name;
};
struct Session {
  User user;
};

// Each schema names its struct for error text and marks its field as required; kSessionJson nests
// kUserJson, so the name is read at user.name.
constexpr auto kTokenJson =
    json::record<Token>("struct Token", json::required<&Token::token>("token"));
constexpr auto kUserJson = json::record<User>("struct User", json::required<&User::name>("name"));
constexpr auto kSessionJson =
    json::record<Session>("struct Session", json::required<&Session::user>("user", kUserJson));

// Moves only the token string out of the decoded record; schema errors pass through unchanged, and
// read_json_body turns them into Network errors.
json::Read<std::string> read_token(const json::Value& v) {
  auto r = kTokenJson.read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->token);
}

// A JSON null body means there is no signed-in session, so it yields an empty optional rather than
// an error.
json::Read<std::optional<std::string>> read_session(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto r = kSessionJson.read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<std::string>(std::move(r->user.name));
}

// Reads a 200 reply's body as JSON through `read`; every failure is the
// network error of the description.
template <typename F>
auto read_json_body(const http::Reply& reply, F read)
    -> Result<typename decltype(read(json::Value{}))::value_type> {
  if (!reply.body) return std::unexpected(CoreError::Network(reply.body.error()));
  auto doc = json::parse(*reply.body);
  if (!doc) return std::unexpected(CoreError::Network(doc.error()));
  auto value = read(*doc);
  if (!value) return std::unexpected(CoreError::Network(value.error()));
  return std::move(*value);
}

// The reply's ETag, kept only when it is plain visible ASCII (or tabs).
std::optional<std::string> usable_etag(const http::Reply& reply) {
  // The header lookup ignores case and returns the first match.
  const std::string* etag = reply.header("etag");
  if (!etag) return std::nullopt;
  for (unsigned char c : *etag) {
    // One byte outside 32..126 (other than tab), such as a newline or 0x80, discards the whole
    // ETag, so a later If-None-Match header is never refused by the agent.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return *etag;
}

// The first `count` characters of lossy UTF-8 text.
std::string first_chars(const std::string& text, size_t count) {
  size_t i = 0;
  // Each pass consumes one lead byte plus its continuation bytes (10xxxxxx), so count is in code
  // points and never splits one. For example, "né!" (6E C3 A9 21) with count 2 stops at i=3 and
  // gives "né".
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Between double quotes, with quotes, backslashes and control characters
// escaped.
std::string quoted_text(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

}  // namespace

// The User-Agent is built once and reused by every request.
Api::Api(std::string site, std::string ingest, std::string prices, http::Limits limits)
    : site_(std::move(site)),
      ingest_(std::move(ingest)),
      prices_(std::move(prices)),
      user_agent_(api::user_agent()),
      agent_(limits) {}

Api Api::create(std::optional<std::string> site, std::optional<std::string> ingest,
                std::optional<std::string> prices, http::Limits limits) {
  using api::trim_trailing_slashes;
  // Trimming makes the "{}/..." formats below produce a single slash; for example, a prices
  // address ending ".../v1/prices/" joins as ".../v1/prices/eu".
  return Api(trim_trailing_slashes(site ? std::move(*site) : api::default_site_address()),
             trim_trailing_slashes(ingest ? std::move(*ingest) : api::default_ingest_address()),
             trim_trailing_slashes(prices ? std::move(*prices) : api::default_prices_address()),
             limits);
}

// Only a transport failure is an error here; the status is left to the caller. A body over
// kJsonLimit arrives as a body error, which read_json_body turns into a Network error.
Result<http::Reply> Api::auth_get(std::string_view endpoint, std::string_view session) const {
  http::Request request;
  request.url = fmt::format("{}/api/auth/{}", site_, endpoint);
  request.headers = {{"User-Agent", user_agent_}, {"Authorization", bearer(session)}};
  auto reply = agent_.send(request, api::kJsonLimit);
  if (!reply) return std::unexpected(CoreError::Network(std::move(reply.error())));
  return std::move(*reply);
}

Result<std::optional<std::string>> Api::token(std::string_view session) const {
  auto reply = auth_get("token", session);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A 200 reply whose body cannot be read as {"token": ...} is an error, not an empty result.
  if (reply->status == 200) {
    auto token = read_json_body(*reply, read_token);
    if (!token) return std::unexpected(std::move(token.error()));
    return std::optional<std::string>(std::move(*token));
  }
  // 401 means the site no longer accepts the session, so callers can tell an expired session from
  // a failure. Any other status, such as 500, becomes "token: HTTP 500".
  if (reply->status == 401) return std::optional<std::string>{};
  return std::unexpected(CoreError::Network(fmt::format("token: HTTP {}", reply->status)));
}

Result<std::optional<std::string>> Api::get_session(std::string_view session) const {
  auto reply = auth_get("get-session", session);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Unlike token, a 401 here is an error; a missing session shows up only as a null body on a 200
  // reply.
  if (reply->status == 200) return read_json_body(*reply, read_session);
  return std::unexpected(CoreError::Network(fmt::format("get-session: HTTP {}", reply->status)));
}

Result<void> Api::sign_out(std::string_view session) const {
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/api/auth/sign-out", site_);
  request.headers = {{"User-Agent", user_agent_}, {"Authorization", bearer(session)}};
  auto reply = agent_.send(request, api::kJsonLimit);
  if (!reply) return std::unexpected(CoreError::Network(std::move(reply.error())));
  // 401 counts as success because the session is already not accepted; the reply body is never
  // read.
  if (reply->status == 200 || reply->status == 401) return {};
  return std::unexpected(CoreError::Network(fmt::format("sign-out: HTTP {}", reply->status)));
}

// The url is used as given, not joined to any base address.
Result<FetchOutcome> Api::get_conditional(std::string_view ingest_token, std::string_view url,
                                          std::optional<std::string_view> etag) const {
  http::Request request;
  request.url = std::string(url);
  request.headers = {{"User-Agent", user_agent_}, {"Authorization", bearer(ingest_token)}};
  if (etag) request.headers.push_back({"If-None-Match", std::string(*etag)});
  auto reply = agent_.send(request, api::kPriceFileLimit);
  if (!reply) return std::unexpected(CoreError::Network(std::move(reply.error())));
  switch (reply->status) {
    case 200:
      // A 200 reply whose body broke off or exceeded kPriceFileLimit is an error, so a truncated
      // price file is never returned as Fetched.
      if (!reply->body) return std::unexpected(CoreError::Network(std::move(reply->body.error())));
      // An unusable ETag is stored as none, so the next fetch of this file is unconditional.
      return FetchOutcome::Fetched(usable_etag(*reply), std::move(*reply->body));
    case 304:
      // 304 carries no body; the caller keeps its cached copy.
      return FetchOutcome::NotModified();
    case 401:
      return FetchOutcome::Unauthorized();
    default:
      return std::unexpected(CoreError::Network(fmt::format("{}: HTTP {}", url, reply->status)));
  }
}

Result<FetchOutcome> Api::get_market(std::string_view ingest_token, std::string_view path,
                                     std::optional<std::string_view> etag) const {
  if (path.find("..") != std::string_view::npos || path.starts_with("/") ||
      path.find("://") != std::string_view::npos) {
    return std::unexpected(CoreError::Prices(fmt::format("bad market path {}", quoted_text(path))));
  }
  return get_conditional(ingest_token, fmt::format("{}/{}", prices_, path), etag);
}

// Every outcome, transport failures included, is an UploadOutcome; this method never returns an
// error value.
UploadOutcome Api::upload_scan(std::string_view ingest_token, const UploadMeta& meta,
                               std::span<const uint8_t> body) const {
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/v1/scans", ingest_);
  request.headers = {
      {"User-Agent", user_agent_},
      {"Authorization", bearer(ingest_token)},
      {"Content-Type", std::string(kScanType)},
      {"X-Scan-Id", std::string(meta.upload_id)},
      {"X-Market", std::string(meta.market)},
      {"X-Finished-At", api::header_int(meta.finished_at)},
      {"X-Build", api::header_int(meta.build)},
      {"X-Interface", api::header_int(meta.interface)},
      {"X-Game-Version", std::string(meta.game_version)},
      {"X-Addon-Version", std::string(meta.addon_version)},
      {"X-Auctions", fmt::format("{}", meta.auctions)},
  };
  // The bytes are viewed, not copied, so `body` must stay alive until send returns.
  request.body = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  // The cap applies to the reply, not to the upload size.
  auto reply = agent_.send(request, api::kJsonLimit);
  if (!reply) return UploadOutcome::Failed(std::move(reply.error()));
  switch (reply->status) {
    case 202:
      return UploadOutcome::Accepted();
    case 200:
      return UploadOutcome::Duplicate();
    case 400:
    case 403:
    case 409:
    case 413:
    case 422:
    case 429: {
      // Only the first 200 characters of the lossily decoded body are kept; an unreadable body
      // leaves just "HTTP 413: ".
      std::string text = reply->body ? first_chars(util::lossy_utf8(*reply->body), 200) : "";
      return UploadOutcome::Refused(fmt::format("HTTP {}: {}", reply->status, text));
    }
    case 401:
      return UploadOutcome::Unauthorized();
    default:
      // Other statuses, such as 500, keep only the status number, with no body text.
      return UploadOutcome::Failed(fmt::format("HTTP {}", reply->status));
  }
}

namespace api {

std::string default_site_address() {
  return fmt::format("https://{}", kSiteHost);
}
std::string default_ingest_address() {
  return fmt::format("https://{}", kIngestHost);
}
std::string default_prices_address() {
  // This is built on the built-in ingest address, so it does not follow an ingest address given in
  // the settings.
  return default_ingest_address() + "/v1/prices";
}

std::string user_agent() {
  // Gives, for example, "Tallowmarch/1.2.0 (linux)" when the version is 1.2.0.
  return fmt::format("Tallowmarch/{} ({})", kVersion, kOsName);
}

std::string header_int(int64_t value) {
  return fmt::format("{}", value);
}

std::string trim_trailing_slashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace api
}  // namespace tallowmarch
