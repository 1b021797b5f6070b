/*
 * Fakes the website's sign-in. It provides the OAuth device flow (issuing codes, answering token
 * polls, and an HTML page to approve or deny a user code) plus session-guarded endpoints that
 * return the ingest token, describe the user and sign out. Each issued code is kept in grants, and
 * the token endpoint's answer depends on that grant's remaining slow-downs, its state, its expiry
 * time and whether it was already used. Device settings are copied into a grant when it is issued;
 * approve, deny, expire and slow_down also rewrite existing grants, while other setting changes
 * affect only later ones.
 */
#include "site.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "network.hpp"

namespace tallowmarch::fakenet {
namespace {

constexpr std::string_view kClientId = "tallowmarch-app";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

// RFC 6749 section 5.2 error reply; the token endpoints must not be cached.
void oauth_error(httplib::Response& res, int status, std::string_view code,
                 std::string_view description = {}) {
  // The error code is always present. The description is added only when non-empty, and every
  // error reply carries no-store.
  Json body = {{"error", code}};
  if (!description.empty()) body["error_description"] = description;
  res.set_header("Cache-Control", "no-store");
  reply_json(res, status, body);
}

bool is_form(const Request& req) {
  auto type = req.header("content-type");
  // The media type is compared without its parameters and in any case, so
  // "Application/X-WWW-Form-Urlencoded; charset=utf-8" passes.
  return type && lower(type->substr(0, type->find(';'))) == kFormMediaType;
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
  // Approved has no error code. device_token only calls this for a grant that is not approved.
  return {};
}

void device_page(const Request& req, httplib::Response& res) {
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

}  // namespace

void Site::install_routes() {
  auto& http = server.http;
  http.Post(
      "/api/auth/device/code",
      server.wrap(Endpoint::DeviceCode, [this](auto& req, auto& res) { device_code(req, res); }));
  http.Post(
      "/api/auth/device/token",
      server.wrap(Endpoint::DeviceToken, [this](auto& req, auto& res) { device_token(req, res); }));
  http.Get("/api/auth/token", server.wrap(Endpoint::Token, [this](auto& req, auto& res) {
    // Hands the ingest token to any request that carries the session bearer.
    if (!session_ok(req, res)) return;
    std::lock_guard lock(server.mutex);
    reply_json(res, 200, {{"token", server.ingest_token}});
  }));
  http.Get("/api/auth/get-session", server.wrap(Endpoint::GetSession, [this](auto& req, auto& res) {
    if (!session_ok(req, res)) return;
    std::lock_guard lock(server.mutex);
    // With no user name set the body is JSON null, meaning no one is signed in.
    if (!settings.user_name) return reply_json(res, 200, nullptr);
    reply_json(
        res, 200,
        {{"session", {{"id", "session-1"}, {"userId", "user-1"}}},
         {"user",
          {{"id", "user-1"}, {"name", *settings.user_name}, {"email", "player@example.com"}}}});
  }));
  http.Post("/api/auth/sign-out", server.wrap(Endpoint::SignOut, [this](auto& req, auto& res) {
    if (!session_ok(req, res)) return;
    reply_json(res, 200, {{"success", true}});
  }));
  // These page routes pass no endpoint, so they are logged but never get a canned reply or a
  // delay.
  http.Get("/device",
           server.wrap(std::nullopt, [](auto& req, auto& res) { device_page(req, res); }));
  http.Post("/device/approve", server.wrap(std::nullopt, [this](auto& req, auto& res) {
    decide_page(req, res, GrantState::Approved);
  }));
  http.Post("/device/deny", server.wrap(std::nullopt, [this](auto& req, auto& res) {
    decide_page(req, res, GrantState::Denied);
  }));
}

bool Site::session_ok(const Request& req, httplib::Response& res) {
  std::lock_guard lock(server.mutex);
  // This is an exact comparison of whatever follows "Bearer " against the configured session.
  if (bearer(req) == settings.session) return true;
  reply_json(res, 401, {{"message", "Unauthorized"}});
  return false;
}

// RFC 8628 section 3.1 and 3.2.
void Site::device_code(const Request& req, httplib::Response& res) {
  // The form type is checked first, then the client id. Each failure has its own OAuth error.
  if (!is_form(req)) return oauth_error(res, 400, "invalid_request", "form body expected");
  if (req.form("client_id") != kClientId) {
    return oauth_error(res, 401, "invalid_client", "unknown client");
  }
  std::lock_guard lock(server.mutex);
  // Codes are numbered from the grant count, so the first grant gets device-code-1 and ABCD-0001.
  const std::size_t n = grants.size() + 1;
  char user_code[16];
  std::snprintf(user_code, sizeof user_code, "ABCD-%04zu", n);
  // An empty configured access token falls back to the session. The initial state and slow-downs
  // are copied now, so later setting changes do not touch this grant.
  IssuedGrant issued{Grant{"device-code-" + std::to_string(n), user_code,
                           device.access_token.empty() ? settings.session : device.access_token,
                           device.initial, device.slow_downs, 0},
                     std::chrono::steady_clock::now() + std::chrono::seconds(device.expires_in)};
  std::string uri = server.base_url() + "/device";
  if (device.page_on_localhost) uri.replace(uri.find("127.0.0.1"), 9, "localhost");
  Json body = {{"device_code", issued.grant.device_code},
               {"user_code", issued.grant.user_code},
               {device.use_verification_url ? "verification_url" : "verification_uri", uri},
               {"expires_in", device.expires_in}};
  if (device.send_complete_uri) {
    body["verification_uri_complete"] = uri + "?user_code=" + issued.grant.user_code;
  }
  // interval is sent only when set, so a client's default interval can be tested.
  if (device.interval) body["interval"] = *device.interval;
  grants.push_back(std::move(issued));
  res.set_header("Cache-Control", "no-store");
  reply_json(res, 200, body);
}

// RFC 8628 section 3.4 and 3.5.
void Site::device_token(const Request& req, httplib::Response& res) {
  if (!is_form(req)) return oauth_error(res, 400, "invalid_request", "form body expected");
  if (req.form("grant_type") != kDeviceGrant) {
    return oauth_error(res, 400, "unsupported_grant_type");
  }
  if (req.form("client_id") != kClientId) {
    return oauth_error(res, 401, "invalid_client", "unknown client");
  }
  auto code = req.form("device_code");
  if (!code) return oauth_error(res, 400, "invalid_request", "device_code missing");
  std::lock_guard lock(server.mutex);
  // A grant that has already produced a token answers invalid_grant, so each device code yields a
  // token only once.
  auto it = std::ranges::find(grants, *code, [](auto& g) { return g.grant.device_code; });
  if (it == grants.end() || it->used) {
    return oauth_error(res, 400, "invalid_grant", "unknown device code");
  }
  Grant& grant = it->grant;
  // Polls are counted even when they get slow_down or an error, but only for a known, unused code.
  ++grant.polls;
  // Slow-downs come before the state check, so even an approved grant gets slow_down while any
  // remain.
  if (grant.slow_downs_left > 0) {
    --grant.slow_downs_left;
    return oauth_error(res, 400, "slow_down");
  }
  // Only a pending grant expires by time. For example, with expires_in 0, the first poll that is
  // not slowed gets expired_token, while an approved grant past its time still gets its token.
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

void Site::decide_page(const Request& req, httplib::Response& res, GrantState state) {
  const bool found = decide(req.form("user_code").value_or(""), state);
  res.set_content(found ? "Done. You can return to the app.\n" : "Unknown code.\n", "text/plain");
  // A missing or unmatched user code gets 404 and the text "Unknown code.".
  res.status = found ? 200 : 404;
}

bool Site::decide(std::string_view user_code, GrantState state) {
  std::lock_guard lock(server.mutex);
  // Sets the state of the first grant with that user code. It returns false when there is none.
  auto it = std::ranges::find(grants, user_code, [](auto& g) { return g.grant.user_code; });
  if (it == grants.end()) return false;
  it->grant.state = state;
  return true;
}

void Site::decide_all(GrantState state) {
  std::lock_guard lock(server.mutex);
  // Also changes the initial state, so grants issued later start in this state too.
  device.initial = state;
  for (auto& g : grants) g.grant.state = state;
}

void FakeNetwork::set_site(SiteSettings settings) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->site.settings = std::move(settings);
}

SiteSettings FakeNetwork::site() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->site.settings;
}

void FakeNetwork::set_device(DeviceSettings settings) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->site.device = std::move(settings);
}

DeviceSettings FakeNetwork::device() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->site.device;
}

void FakeNetwork::approve() {
  impl_->site.decide_all(GrantState::Approved);
}
void FakeNetwork::deny() {
  impl_->site.decide_all(GrantState::Denied);
}
void FakeNetwork::expire() {
  impl_->site.decide_all(GrantState::Expired);
}
bool FakeNetwork::approve(std::string_view user_code) {
  return impl_->site.decide(user_code, GrantState::Approved);
}
bool FakeNetwork::deny(std::string_view user_code) {
  return impl_->site.decide(user_code, GrantState::Denied);
}

void FakeNetwork::slow_down(int times) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->site.device.slow_downs = times;
  // Sets the count for future grants and resets the remaining count of every existing grant,
  // including ones partly slowed already.
  for (auto& g : impl_->site.grants) g.grant.slow_downs_left = times;
}

std::vector<Grant> FakeNetwork::grants() const {
  std::lock_guard lock(impl_->server.mutex);
  std::vector<Grant> out;
  // Only the Grant part is copied. Expiry time and the used flag stay internal.
  for (const auto& g : impl_->site.grants) out.push_back(g.grant);
  return out;
}

}  // namespace tallowmarch::fakenet
