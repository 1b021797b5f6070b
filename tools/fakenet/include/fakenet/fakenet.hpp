// A fake of the network's services (site, ingest service, price files, update host) for tests.
//
// One in-process HTTP server on 127.0.0.1 plays all four services under their paths (one file
// of src/ each):
//   site base    = base_url()                  /api/auth/...
//   ingest base  = base_url()                  /v1/scans
//   prices base  = prices_url() = base_url() + "/v1/prices"
//   update host  = manifest_url()              GET /app/latest.json, GET /app/packages/<name>
// Every request is recorded. Every setter may be called from the test thread while the server
// runs; the server thread reads the settings under the same lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmarch::fakenet {

// One request as the server received it.
struct Request {
  std::string method;
  std::string path;   // decoded path, without the query
  std::string query;  // the query parameters, decoded, as "a=1&b=2" in name order ("" when none)
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The client's port of the connection that carried the request: equal ports on requests
  // that overlap in time mean one reused connection.
  int client_port = 0;

  // The first value of a header (name in any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The value of a form-encoded body field (application/x-www-form-urlencoded), or none.
  std::optional<std::string> form(std::string_view name) const;
};

// The endpoints whose replies a test can replace or slow down.
enum class Endpoint {
  DeviceCode,   // POST /api/auth/device/code
  DeviceToken,  // POST /api/auth/device/token
  Token,        // GET  /api/auth/token
  GetSession,   // GET  /api/auth/get-session
  SignOut,      // POST /api/auth/sign-out
  Scans,        // POST /v1/scans
  Prices,       // GET  /v1/prices/... (markets.json and every price file)
  Manifest,     // GET  /app/latest.json
  Packages,     // GET  /app/packages/...
};

// A fixed reply that replaces an endpoint's normal behaviour (its checks included).
struct Canned {
  int status = 500;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers = {};  // e.g. Location, Retry-After
};

// What GET /app/latest.json answers.
enum class ManifestReply {
  Body,       // 200 with the body of set_manifest, as application/json
  NoContent,  // 204
  NotFound,   // 404 (until a manifest is set)
  NotJson,    // 200 with a web page
};

// How a package's bytes are sent.
enum class PackageDelivery {
  Sized,    // with Content-Length
  Unsized,  // no Content-Length, the connection closes after the body
  Chunked,  // Transfer-Encoding: chunked
};

// The size of each piece of an unsized or chunked package reply.
inline constexpr std::size_t kPackagePiece = 4096;

// A web page reply, as a site without the sign-in endpoints would give. `lead` goes before the
// first "<" (white space, for the trimming cases).
Canned html_page(int status = 200, std::string_view lead = "");

// What the device token endpoint answers for one grant (RFC 8628 section 3.5).
enum class GrantState {
  Pending,   // 400 authorization_pending
  Approved,  // 200 {"access_token", "token_type": "Bearer", ...}
  Denied,    // 400 access_denied
  Expired,   // 400 expired_token
};

// The device flow's settings; a new grant takes them when /device/code issues it.
struct DeviceSettings {
  // `interval` of the device authorization reply; none leaves the key out (the client then
  // waits its default of 5 seconds, so tests normally keep 0 or 1).
  std::optional<int> interval = 0;
  // After this many seconds a still pending grant answers expired_token.
  std::int64_t expires_in = 600;
  bool send_complete_uri = true;      // include verification_uri_complete
  bool use_verification_url = false;  // send the address under the alias `verification_url`
  // The device page's address names the host "localhost" instead of 127.0.0.1, as a sign-in
  // page on the player's own machine would (the desktop program opens plain http only there).
  bool page_on_localhost = false;
  GrantState initial = GrantState::Pending;
  int slow_downs = 0;  // answer slow_down this many times before the grant's state
  // The access token an approved grant hands out; empty means the site's current session
  // (SiteSettings::session at the time the grant is issued).
  std::string access_token = {};
};

// One issued device grant, as a test can inspect it.
struct Grant {
  std::string device_code;  // "device-code-N", N counting from 1
  std::string user_code;    // "ABCD-000N"
  std::string access_token;
  GrantState state = GrantState::Pending;
  int slow_downs_left = 0;
  int polls = 0;  // token requests seen for this grant
};

// The site's session settings. Signing out does not end the session on the fake: later
// requests with it still succeed (tests read the recorded sign-out request instead).
struct SiteSettings {
  // The bearer the site accepts on token, get-session and sign-out (else 401).
  std::string session = "site-session-token";
  // get-session's user name; none makes get-session answer the JSON null.
  std::optional<std::string> user_name = "Aldric";
};

// The upload headers as the ingest service read them.
struct UploadHeaders {
  std::string scan_id;
  std::string market;
  std::int64_t finished_at = 0;
  std::int64_t build = 0;
  std::int64_t interface = 0;
  std::string game_version;
  std::string addon_version;
  std::uint64_t auctions = 0;
};

// One auction row of a KSF1 body.
struct Ksf1Row {
  std::uint32_t item = 0;
  std::int32_t variant = 0;
  std::uint32_t count = 0;
  std::uint64_t buyout = 0;
  std::uint64_t min_bid = 0;
  std::uint8_t time_left = 0;
  friend bool operator==(const Ksf1Row&, const Ksf1Row&) = default;
};

// An upload the ingest service accepted.
struct StoredScan {
  UploadHeaders headers;
  std::vector<Ksf1Row> rows;
  std::string body;  // the compressed body as sent
  int uploads = 0;   // times this scan id was sent (accepted or duplicate)
};

// Decodes an uncompressed KSF1 buffer strictly (tag, minimal LEB128, value ranges, rows in
// the format's order, nothing left over). Written from the format description, independent of
// the engine's encoder, so tests can check one against the other.
std::expected<std::vector<Ksf1Row>, std::string> decode_ksf1_raw(std::string_view bytes);
// Decompresses one Zstandard frame (nothing after it) and decodes it as above.
std::expected<std::vector<Ksf1Row>, std::string> decode_ksf1(std::string_view compressed);

// The strong, quoted ETag the fake gives a price file's bytes.
std::string etag_for(std::string_view bytes);

class FakeNetwork {
 public:
  // Listens on 127.0.0.1 at a free port. Failing to listen is a broken invariant of the test.
  FakeNetwork();
  // Listens on 127.0.0.1 at the given port (0: any free port), for the by-hand program.
  static std::expected<std::unique_ptr<FakeNetwork>, std::string> listen_on(int port);
  ~FakeNetwork();  // stops the server, cutting short any slowed reply, and joins its thread

  FakeNetwork(const FakeNetwork&) = delete;
  FakeNetwork& operator=(const FakeNetwork&) = delete;

  int port() const;
  std::string base_url() const;    // "http://127.0.0.1:PORT": site and ingest base
  std::string prices_url() const;  // base_url() + "/v1/prices"

  // --- Recording ---
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(std::string_view path) const;  // exact path match
  std::size_t request_count() const;
  void clear_requests();
  // Waits until `count` requests to `path` have been recorded since the last clear; false when
  // `timeout` passes first. Lets a test wait for a background client without sleeping.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout) const;

  // --- Switches for every endpoint ---
  // Every request to the endpoint gets this reply (recorded first) until cleared.
  void set_reply(Endpoint endpoint, Canned reply);
  void clear_reply(Endpoint endpoint);
  // Each reply of the endpoint waits this long first (zero: none). The destructor cuts it short.
  void set_delay(Endpoint endpoint, std::chrono::milliseconds delay);

  // --- The site ---
  void set_site(SiteSettings settings);
  SiteSettings site() const;
  void set_device(DeviceSettings settings);
  DeviceSettings device() const;
  // Approve / deny / expire every grant issued so far, and make that the initial state of
  // later ones. The overloads with a user code change only that grant (false: no such grant).
  void approve();
  void deny();
  void expire();
  bool approve(std::string_view user_code);
  bool deny(std::string_view user_code);
  // The next `times` token polls of every current and later grant answer slow_down.
  void slow_down(int times = 1);
  std::vector<Grant> grants() const;

  // --- The ingest service ---
  void set_ingest_token(std::string token);  // default "ingest-token"
  std::string ingest_token() const;
  std::optional<StoredScan> scan(std::string_view scan_id) const;
  std::vector<std::string> scan_ids() const;  // in the order first accepted
  void clear_scans();

  // --- The price files (the ingest token is their bearer too) ---
  // Serves `bytes` at prices_url() + "/" + path (path relative, like "markets.json" or
  // "US-Stormrage-Horde/current.json"), with etag_for(bytes) or the given ETag header value,
  // sent unchanged (for odd ETags); an empty etag text sends an empty ETag header.
  void set_price_file(std::string path, std::string bytes,
                      std::optional<std::string> etag = std::nullopt);
  void remove_price_file(std::string_view path);
  // Requests for that one file get this reply (recorded first, the bearer check skipped) until
  // cleared; a reply set with set_reply(Endpoint::Prices, ...) goes before it.
  void set_price_reply(std::string path, Canned reply);
  void clear_price_reply(std::string_view path);

  // --- The update host ---
  std::string manifest_url() const;  // base_url() + "/app/latest.json"
  // Answers 200 with this body from now on.
  void set_manifest(std::string body);
  void set_manifest_reply(ManifestReply reply);
  // base_url() + "/app/packages/" + name
  std::string package_url(std::string_view name) const;
  // Serves `bytes` at package_url(name) with that status (an unknown name answers 404).
  void set_package(std::string name, std::string bytes,
                   PackageDelivery delivery = PackageDelivery::Sized, int status = 200);

 private:
  struct Impl;
  explicit FakeNetwork(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmarch::fakenet
