#include "fakenet/fakenet.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace tallowmarch::fakenet {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kClientId = "tallowmarch-app";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view kScanMediaType = "application/vnd.tallowmarch.ksf1+zstd";
constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// cpp-httplib files the peer's and our own socket addresses among the request headers.
bool socket_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

// RFC 6749 section 5.2 error reply; the token endpoints must not be cached.
void oauth_error(httplib::Response& res, int status, std::string_view code,
                 std::string_view description = {}) {
  Json body = {{"error", code}};
  if (!description.empty()) body["error_description"] = description;
  res.set_header("Cache-Control", "no-store");
  reply_json(res, status, body);
}

void reply_canned(httplib::Response& res, const Canned& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
}

void reply_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain");
}

// The bearer of an "Authorization: Bearer X" header (scheme in any case), or none.
std::optional<std::string> bearer(const Request& req) {
  auto value = req.header("authorization");
  if (!value || value->size() < 7 || lower(value->substr(0, 7)) != "bearer ") return std::nullopt;
  return value->substr(7);
}

bool is_form(const Request& req) {
  auto type = req.header("content-type");
  return type && lower(type->substr(0, type->find(';'))) == kFormMediaType;
}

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
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

bool valid_market_key(std::string_view key) {
  const auto first = key.find('-');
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

// RFC 9110 section 13.1.2: If-None-Match uses the weak comparison.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  auto strip_weak = [](std::string_view tag) {
    return tag.starts_with("W/") ? tag.substr(2) : tag;
  };
  std::size_t pos = 0;
  while (pos <= if_none_match.size()) {
    auto end = if_none_match.find(',', pos);
    if (end == std::string_view::npos) end = if_none_match.size();
    auto tag = if_none_match.substr(pos, end - pos);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*" || (!tag.empty() && strip_weak(tag) == strip_weak(etag))) return true;
    pos = end + 1;
  }
  return false;
}

std::string grant_state_error(GrantState state) {
  switch (state) {
    case GrantState::Pending:
      return "authorization_pending";
    case GrantState::Denied:
      return "access_denied";
    case GrantState::Expired:
      return "expired_token";
    case GrantState::Approved:
      break;
  }
  return {};
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::form(std::string_view name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Canned html_page(int status, std::string_view lead) {
  return Canned{status,
                std::string(lead) +
                    "<!DOCTYPE html>\n<html><head><title>Tallowmarch</title></head>"
                    "<body><h1>Page not found</h1></body></html>\n",
                "text/html; charset=utf-8"};
}

struct FakeNetwork::Impl {
  struct IssuedGrant {
    Grant grant;
    std::chrono::steady_clock::time_point expires;
    bool used = false;  // a device code yields its token once (RFC 8628 section 3.5)
  };
  struct PriceFile {
    std::string bytes;
    std::string etag;
  };
  struct Package {
    std::string bytes;
    PackageDelivery delivery = PackageDelivery::Sized;
    int status = 200;
  };
  using Handler = std::function<void(const Request&, httplib::Response&)>;

  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stop_signal;
  mutable std::condition_variable recorded;
  bool stopping = false;
  std::vector<Request> log;
  std::map<Endpoint, Canned> canned;
  std::map<Endpoint, std::chrono::milliseconds> delays;
  SiteSettings site;
  DeviceSettings device;
  std::vector<IssuedGrant> grants;
  std::string ingest_token = "ingest-token";
  std::map<std::string, StoredScan, std::less<>> scans;
  std::vector<std::string> scan_order;
  std::map<std::string, PriceFile, std::less<>> prices;
  std::map<std::string, Canned, std::less<>> price_replies;
  ManifestReply manifest_reply = ManifestReply::NotFound;
  std::string manifest;
  std::map<std::string, Package, std::less<>> packages;

  Impl() {
    // The engine's client keeps its connections open across many requests; closing them after
    // the library's default of five would hide a fault in its connection reuse.
    server.set_keep_alive_max_count(100000);
    // Each open connection holds a worker while it idles; leave room for several clients'
    // pools and a slowed reply at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // A client on a busy machine can leave a reply of megabytes waiting for
    // seconds; the library's default of five would cut it short, as a network
    // fault the tests did not ask for (under Wine a send gives up at once then).
    server.set_write_timeout(std::chrono::minutes(2));
    install_routes();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  static Request record_of(const httplib::Request& req) {
    Request rec{req.method, req.path, {}, {}, req.body, req.remote_port};
    for (const auto& [name, value] : req.params) {
      if (!rec.query.empty()) rec.query += '&';
      rec.query += name + "=" + value;
    }
    for (const auto& [name, value] : req.headers) {
      if (!socket_pseudo_header(name)) rec.headers.emplace(lower(name), value);
    }
    return rec;
  }

  // Records the request, then applies the endpoint's delay and canned reply, if any, before
  // its own behaviour.
  httplib::Server::Handler wrap(std::optional<Endpoint> endpoint, Handler handler) {
    return [this, endpoint, handler = std::move(handler)](const httplib::Request& raw,
                                                          httplib::Response& res) {
      Request req = record_of(raw);
      std::optional<Canned> reply;
      std::chrono::milliseconds delay{0};
      {
        std::unique_lock lock(mutex);
        log.push_back(req);
        recorded.notify_all();
        if (endpoint) {
          if (auto it = canned.find(*endpoint); it != canned.end()) reply = it->second;
          if (auto it = delays.find(*endpoint); it != delays.end()) delay = it->second;
        }
        if (delay.count() > 0) stop_signal.wait_for(lock, delay, [this] { return stopping; });
      }
      if (reply) return reply_canned(res, *reply);
      handler(req, res);
    };
  }

  void install_routes() {
    server.Post("/api/auth/device/code", wrap(Endpoint::DeviceCode, [this](auto& req, auto& res) {
                  device_code(req, res);
                }));
    server.Post("/api/auth/device/token", wrap(Endpoint::DeviceToken, [this](auto& req, auto& res) {
                  device_token(req, res);
                }));
    server.Get("/api/auth/token", wrap(Endpoint::Token, [this](auto& req, auto& res) {
                 if (!site_session_ok(req, res)) return;
                 std::lock_guard lock(mutex);
                 reply_json(res, 200, {{"token", ingest_token}});
               }));
    server.Get(
        "/api/auth/get-session", wrap(Endpoint::GetSession, [this](auto& req, auto& res) {
          if (!site_session_ok(req, res)) return;
          std::lock_guard lock(mutex);
          if (!site.user_name) return reply_json(res, 200, nullptr);
          reply_json(
              res, 200,
              {{"session", {{"id", "session-1"}, {"userId", "user-1"}}},
               {"user",
                {{"id", "user-1"}, {"name", *site.user_name}, {"email", "player@example.com"}}}});
        }));
    server.Post("/api/auth/sign-out", wrap(Endpoint::SignOut, [this](auto& req, auto& res) {
                  if (!site_session_ok(req, res)) return;
                  reply_json(res, 200, {{"success", true}});
                }));
    server.Post("/v1/scans",
                wrap(Endpoint::Scans, [this](auto& req, auto& res) { upload(req, res); }));
    server.Get("/v1/prices/(.+)",
               wrap(Endpoint::Prices, [this](auto& req, auto& res) { price_file(req, res); }));
    server.Get("/app/latest.json",
               wrap(Endpoint::Manifest, [this](auto&, auto& res) { manifest_file(res); }));
    server.Get("/app/packages/(.+)",
               wrap(Endpoint::Packages, [this](auto& req, auto& res) { package_file(req, res); }));
    server.Get("/device", wrap(std::nullopt, [](auto& req, auto& res) { device_page(req, res); }));
    server.Post("/device/approve", wrap(std::nullopt, [this](auto& req, auto& res) {
                  decide_page(req, res, GrantState::Approved);
                }));
    server.Post("/device/deny", wrap(std::nullopt, [this](auto& req, auto& res) {
                  decide_page(req, res, GrantState::Denied);
                }));

    // Everything else is recorded too, then answered 404.
    auto not_found =
        wrap(std::nullopt, [](auto&, auto& res) { reply_text(res, 404, "not found"); });
    server.Get(".*", not_found);
    server.Post(".*", not_found);
    server.Put(".*", not_found);
    server.Patch(".*", not_found);
    server.Delete(".*", not_found);
    server.Options(".*", not_found);
  }

  bool site_session_ok(const Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (bearer(req) == site.session) return true;
    reply_json(res, 401, {{"message", "Unauthorized"}});
    return false;
  }

  // RFC 8628 section 3.1 and 3.2.
  void device_code(const Request& req, httplib::Response& res) {
    if (!is_form(req)) return oauth_error(res, 400, "invalid_request", "form body expected");
    if (req.form("client_id") != kClientId) {
      return oauth_error(res, 401, "invalid_client", "unknown client");
    }
    std::lock_guard lock(mutex);
    const std::size_t n = grants.size() + 1;
    char user_code[16];
    std::snprintf(user_code, sizeof user_code, "ABCD-%04zu", n);
    IssuedGrant issued{Grant{"device-code-" + std::to_string(n), user_code,
                             device.access_token.empty() ? site.session : device.access_token,
                             device.initial, device.slow_downs, 0},
                       std::chrono::steady_clock::now() + std::chrono::seconds(device.expires_in)};
    std::string uri = base_url() + "/device";
    if (device.page_on_localhost) uri.replace(uri.find("127.0.0.1"), 9, "localhost");
    Json body = {{"device_code", issued.grant.device_code},
                 {"user_code", issued.grant.user_code},
                 {device.use_verification_url ? "verification_url" : "verification_uri", uri},
                 {"expires_in", device.expires_in}};
    if (device.send_complete_uri) {
      body["verification_uri_complete"] = uri + "?user_code=" + issued.grant.user_code;
    }
    if (device.interval) body["interval"] = *device.interval;
    grants.push_back(std::move(issued));
    res.set_header("Cache-Control", "no-store");
    reply_json(res, 200, body);
  }

  // RFC 8628 section 3.4 and 3.5.
  void device_token(const Request& req, httplib::Response& res) {
    if (!is_form(req)) return oauth_error(res, 400, "invalid_request", "form body expected");
    if (req.form("grant_type") != kDeviceGrant) {
      return oauth_error(res, 400, "unsupported_grant_type");
    }
    if (req.form("client_id") != kClientId) {
      return oauth_error(res, 401, "invalid_client", "unknown client");
    }
    auto code = req.form("device_code");
    if (!code) return oauth_error(res, 400, "invalid_request", "device_code missing");
    std::lock_guard lock(mutex);
    auto it = std::ranges::find(grants, *code, [](auto& g) { return g.grant.device_code; });
    if (it == grants.end() || it->used) {
      return oauth_error(res, 400, "invalid_grant", "unknown device code");
    }
    Grant& grant = it->grant;
    ++grant.polls;
    if (grant.slow_downs_left > 0) {
      --grant.slow_downs_left;
      return oauth_error(res, 400, "slow_down");
    }
    if (grant.state == GrantState::Pending && std::chrono::steady_clock::now() >= it->expires) {
      grant.state = GrantState::Expired;
    }
    if (grant.state != GrantState::Approved) {
      return oauth_error(res, 400, grant_state_error(grant.state));
    }
    it->used = true;
    res.set_header("Cache-Control", "no-store");
    reply_json(
        res, 200,
        {{"access_token", grant.access_token}, {"token_type", "Bearer"}, {"expires_in", 604800}});
  }

  static void device_page(const Request& req, httplib::Response& res) {
    // Only letters, digits and "-" go into the page, so nothing the caller sends can add markup.
    std::string code = req.query.starts_with("user_code=") ? req.query.substr(10) : "";
    std::erase_if(code, [](unsigned char c) { return !std::isalnum(c) && c != '-'; });
    std::string form = "<input type=\"hidden\" name=\"user_code\" value=\"" + code + "\">";
    res.set_content("<!DOCTYPE html>\n<html><body><h1>Sign in to Tallowmarch</h1><p>Code: " + code +
                        "</p><form method=\"post\" action=\"/device/approve\">" + form +
                        "<button>Approve</button></form><form method=\"post\" "
                        "action=\"/device/deny\">" +
                        form + "<button>Deny</button></form></body></html>\n",
                    "text/html; charset=utf-8");
  }

  void decide_page(const Request& req, httplib::Response& res, GrantState state) {
    const bool found = decide(req.form("user_code").value_or(""), state);
    res.set_content(found ? "Done. You can return to the app.\n" : "Unknown code.\n", "text/plain");
    res.status = found ? 200 : 404;
  }

  bool decide(std::string_view user_code, GrantState state) {
    std::lock_guard lock(mutex);
    auto it = std::ranges::find(grants, user_code, [](auto& g) { return g.grant.user_code; });
    if (it == grants.end()) return false;
    it->grant.state = state;
    return true;
  }

  void decide_all(GrantState state) {
    std::lock_guard lock(mutex);
    device.initial = state;
    for (auto& g : grants) g.grant.state = state;
  }

  bool ingest_token_ok(const Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (bearer(req) == ingest_token) return true;
    reply_text(res, 401, "unauthorized");
    return false;
  }

  // The one value of a required upload header, or a 400 reply.
  static std::optional<std::string> upload_header(const Request& req, httplib::Response& res,
                                                  std::string_view name) {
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
  static std::optional<Int> numeric_header(const Request& req, httplib::Response& res,
                                           std::string_view name) {
    auto text = upload_header(req, res, name);
    if (!text) return std::nullopt;
    auto value = canonical_int<Int>(*text);
    if (!value) reply_text(res, 400, "bad " + std::string(name) + ": " + *text);
    return value;
  }

  static std::optional<UploadHeaders> read_upload_headers(const Request& req,
                                                          httplib::Response& res) {
    UploadHeaders h;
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

  void upload(const Request& req, httplib::Response& res) {
    if (!ingest_token_ok(req, res)) return;
    if (req.header("content-type") != kScanMediaType) {
      return reply_text(res, 415,
                        "expected Content-Type " + std::string(kScanMediaType) + ", got " +
                            req.header("content-type").value_or("none"));
    }
    auto headers = read_upload_headers(req, res);
    if (!headers) return;
    auto rows = decode_ksf1(req.body);
    if (!rows) return reply_text(res, 400, "body does not decode: " + rows.error());
    if (rows->size() != headers->auctions) {
      return reply_text(res, 400,
                        "X-Auctions " + std::to_string(headers->auctions) + " but the body has " +
                            std::to_string(rows->size()) + " rows");
    }
    std::lock_guard lock(mutex);
    const Json reply = {{"scanId", headers->scan_id}, {"auctions", rows->size()}};
    if (auto it = scans.find(headers->scan_id); it != scans.end()) {
      ++it->second.uploads;
      return reply_json(res, 200, reply);
    }
    scan_order.push_back(headers->scan_id);
    const std::string id = headers->scan_id;
    scans.emplace(id, StoredScan{std::move(*headers), std::move(*rows), req.body, 1});
    reply_json(res, 202, reply);
  }

  void manifest_file(httplib::Response& res) {
    std::lock_guard lock(mutex);
    switch (manifest_reply) {
      case ManifestReply::Body:
        return reply_canned(res, Canned{200, manifest, "application/json"});
      case ManifestReply::NoContent:
        res.status = 204;
        return;
      case ManifestReply::NotFound:
        return reply_text(res, 404, "not found");
      case ManifestReply::NotJson:
        return reply_canned(res, html_page(200));
    }
  }

  void package_file(const Request& req, httplib::Response& res) {
    const std::string name = req.path.substr(std::string_view("/app/packages/").size());
    std::optional<Package> package;
    {
      std::lock_guard lock(mutex);
      if (auto it = packages.find(name); it != packages.end()) package = it->second;
    }
    if (!package) return reply_text(res, 404, "not found");
    res.status = package->status;
    constexpr auto type = "application/octet-stream";
    if (package->delivery == PackageDelivery::Sized) return res.set_content(package->bytes, type);
    auto bytes = std::make_shared<std::string>(std::move(package->bytes));
    const bool chunked = package->delivery == PackageDelivery::Chunked;
    auto write_piece = [bytes, chunked](std::size_t offset, httplib::DataSink& sink) {
      if (offset < bytes->size()) {
        return sink.write(bytes->data() + offset, std::min(kPackagePiece, bytes->size() - offset));
      }
      if (chunked) {
        sink.done();
        return true;
      }
      // cpp-httplib would keep the connection open; failing here closes it, which is what
      // ends a body without a length.
      return false;
    };
    if (chunked) {
      res.set_chunked_content_provider(type, write_piece);
    } else {
      res.set_header("Connection", "close");
      res.set_content_provider(type, write_piece);
    }
  }

  void price_file(const Request& req, httplib::Response& res) {
    const std::string path = req.path.substr(std::string_view("/v1/prices/").size());
    std::optional<Canned> reply;
    {
      std::lock_guard lock(mutex);
      if (auto it = price_replies.find(path); it != price_replies.end()) reply = it->second;
    }
    if (reply) return reply_canned(res, *reply);
    if (!ingest_token_ok(req, res)) return;
    std::lock_guard lock(mutex);
    auto it = prices.find(path);
    if (it == prices.end()) return reply_text(res, 404, "not found");
    res.set_header("ETag", it->second.etag);
    if (auto tags = req.header("if-none-match"); tags && etag_matches(*tags, it->second.etag)) {
      res.status = 304;
      return;
    }
    res.status = 200;
    res.set_content(it->second.bytes, "application/json");
  }
};

FakeNetwork::FakeNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so a fake destroyed at
  // once would wait for its thread for ever: return only once it serves.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!impl_->server.is_running()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "fake network: the server did not start\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeNetwork::FakeNetwork()
    : FakeNetwork([] {
        auto impl = std::make_unique<Impl>();
        impl->port = impl->server.bind_to_any_port("127.0.0.1");
        if (impl->port <= 0) {
          std::fprintf(stderr, "fake network: cannot listen on 127.0.0.1\n");
          std::abort();
        }
        return impl;
      }()) {}

std::expected<std::unique_ptr<FakeNetwork>, std::string> FakeNetwork::listen_on(int port) {
  auto impl = std::make_unique<Impl>();
  if (port == 0) {
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
  } else if (impl->server.bind_to_port("127.0.0.1", port)) {
    impl->port = port;
  }
  if (impl->port <= 0) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return std::unique_ptr<FakeNetwork>(new FakeNetwork(std::move(impl)));
}

FakeNetwork::~FakeNetwork() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeNetwork::port() const {
  return impl_->port;
}
std::string FakeNetwork::base_url() const {
  return impl_->base_url();
}
std::string FakeNetwork::prices_url() const {
  return impl_->base_url() + "/v1/prices";
}

std::vector<Request> FakeNetwork::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<Request> FakeNetwork::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Request> out;
  std::ranges::copy_if(impl_->log, std::back_inserter(out),
                       [path](const Request& r) { return r.path == path; });
  return out;
}

std::size_t FakeNetwork::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

void FakeNetwork::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool FakeNetwork::wait_for_requests(std::string_view path, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count(impl_->log, path, &Request::path)) >= count;
  });
}

void FakeNetwork::set_reply(Endpoint endpoint, Canned reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned[endpoint] = std::move(reply);
}

void FakeNetwork::clear_reply(Endpoint endpoint) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned.erase(endpoint);
}

void FakeNetwork::set_delay(Endpoint endpoint, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delays[endpoint] = delay;
}

void FakeNetwork::set_site(SiteSettings settings) {
  std::lock_guard lock(impl_->mutex);
  impl_->site = std::move(settings);
}

SiteSettings FakeNetwork::site() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->site;
}

void FakeNetwork::set_device(DeviceSettings settings) {
  std::lock_guard lock(impl_->mutex);
  impl_->device = std::move(settings);
}

DeviceSettings FakeNetwork::device() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device;
}

void FakeNetwork::approve() {
  impl_->decide_all(GrantState::Approved);
}
void FakeNetwork::deny() {
  impl_->decide_all(GrantState::Denied);
}
void FakeNetwork::expire() {
  impl_->decide_all(GrantState::Expired);
}
bool FakeNetwork::approve(std::string_view user_code) {
  return impl_->decide(user_code, GrantState::Approved);
}
bool FakeNetwork::deny(std::string_view user_code) {
  return impl_->decide(user_code, GrantState::Denied);
}

void FakeNetwork::slow_down(int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->device.slow_downs = times;
  for (auto& g : impl_->grants) g.grant.slow_downs_left = times;
}

std::vector<Grant> FakeNetwork::grants() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Grant> out;
  for (const auto& g : impl_->grants) out.push_back(g.grant);
  return out;
}

void FakeNetwork::set_ingest_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->ingest_token = std::move(token);
}

std::string FakeNetwork::ingest_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ingest_token;
}

std::optional<StoredScan> FakeNetwork::scan(std::string_view scan_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->scans.find(scan_id);
  if (it == impl_->scans.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeNetwork::scan_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scan_order;
}

void FakeNetwork::clear_scans() {
  std::lock_guard lock(impl_->mutex);
  impl_->scans.clear();
  impl_->scan_order.clear();
}

void FakeNetwork::set_price_file(std::string path, std::string bytes,
                                 std::optional<std::string> etag) {
  std::lock_guard lock(impl_->mutex);
  std::string tag = etag ? std::move(*etag) : etag_for(bytes);
  impl_->prices[std::move(path)] = Impl::PriceFile{std::move(bytes), std::move(tag)};
}

void FakeNetwork::remove_price_file(std::string_view path) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->prices.find(path); it != impl_->prices.end()) impl_->prices.erase(it);
}

void FakeNetwork::set_price_reply(std::string path, Canned reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->price_replies[std::move(path)] = std::move(reply);
}

void FakeNetwork::clear_price_reply(std::string_view path) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->price_replies.find(path); it != impl_->price_replies.end()) {
    impl_->price_replies.erase(it);
  }
}

std::string FakeNetwork::manifest_url() const {
  return impl_->base_url() + "/app/latest.json";
}

void FakeNetwork::set_manifest(std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest = std::move(body);
  impl_->manifest_reply = ManifestReply::Body;
}

void FakeNetwork::set_manifest_reply(ManifestReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->manifest_reply = reply;
}

std::string FakeNetwork::package_url(std::string_view name) const {
  return impl_->base_url() + "/app/packages/" + std::string(name);
}

void FakeNetwork::set_package(std::string name, std::string bytes, PackageDelivery delivery,
                              int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->packages[std::move(name)] = Impl::Package{std::move(bytes), delivery, status};
}

}  // namespace tallowmarch::fakenet
