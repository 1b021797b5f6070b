/*
 * Runs device sign-in against the site. start builds the two endpoint URLs, asks for a device
 * code, and launches a PendingSignIn whose thread runs poll. poll repeats poll_for_token's
 * requests and maps the end to one SignInOutcome through outcome_of. Each request is a
 * form-encoded POST asking for JSON. interpret sorts every reply into a parsed value, the server's
 * error reply, or an unparsable body. Pacing supplies the clock and the sleep, and the stop token
 * cuts short both waits and requests in flight.
 */
#include "signin/signin.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "api/api.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "util/utf8.hpp"

namespace tallowmarch::signin {

namespace {

using std::chrono::seconds;

// Used when the reply gives no interval or a negative one.
constexpr seconds kDefaultInterval{5};  // RFC 8628 section 3.2
// Added to the interval at every slow_down, and kept for the rest of polling.
constexpr seconds kSlowDownStep{5};     // RFC 8628 section 3.5

// application/x-www-form-urlencoded, as HTML forms encode it.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // Letters, digits, '-', '.', '_' and '*' pass unchanged; a space becomes '+'. Every other byte
    // is percent-encoded, so "a b/c" becomes "a+b%2Fc" and a multi-byte UTF-8 character becomes
    // several escapes.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, then the low one, both as upper-case hex.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string form_encode(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // An '&' goes between pairs and never before the first; an empty list gives an empty body.
    if (!out.empty()) out += '&';
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

http::Request form_post(const std::string& url, const std::string& body,
                        std::stop_token stop = {}) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = body;
  request.stop = std::move(stop);
  return request;
}

// The error reply of RFC 6749 section 5.2, read into an OAuthError of kind
// ServerResponse.
constexpr auto kErrorResponseJson =
    json::record<OAuthError>("struct OAuthError", json::required<&OAuthError::code>("error"),
                             json::defaulted<&OAuthError::description>("error_description"),
                             json::defaulted<&OAuthError::uri>("error_uri"));

// The device authorization reply, with both names of the verification
// address; DeviceAuthorization::verification_uri is made from them.
struct DeviceAuthorizationResponse : DeviceAuthorization {
  // Holds both spellings of the address; the inherited verification_uri is left empty by the
  // reader and filled from these.
  std::optional<std::string> uri, url;
};
constexpr auto kDeviceAuthorizationJson = json::record<DeviceAuthorizationResponse>(
    "struct DeviceAuthorizationResponse",
    json::required<&DeviceAuthorizationResponse::device_code>("device_code"),
    json::required<&DeviceAuthorizationResponse::user_code>("user_code"),
    json::defaulted<&DeviceAuthorizationResponse::uri>("verification_uri"),
    json::defaulted<&DeviceAuthorizationResponse::url>("verification_url"),
    json::defaulted<&DeviceAuthorizationResponse::verification_uri_complete>(
        "verification_uri_complete"),
    json::required<&DeviceAuthorizationResponse::expires_in>("expires_in"),
    json::defaulted<&DeviceAuthorizationResponse::interval>("interval"));

struct TokenResponse {
  std::string access_token, token_type;
};
constexpr auto kTokenResponseJson = json::record<TokenResponse>(
    "struct TokenResponse", json::required<&TokenResponse::access_token>("access_token"),
    json::required<&TokenResponse::token_type>("token_type"));

// The error reply of RFC 6749 section 5.2.
std::optional<OAuthError> parse_error_reply(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc || !doc->as_object()) return std::nullopt;
  // Starts as a ServerResponse error with an empty code; the record reader fills in code,
  // description and uri.
  OAuthError e = OAuthError::server({});
  // A reply without a readable "error" field is not an error reply, and the caller then treats it
  // as unparsable.
  if (!kErrorResponseJson.read_object(*doc->as_object(), e)) return std::nullopt;
  return e;
}

// OAuth replies are JSON objects; the engine's array form of records does not
// apply to them.
json::Read<json::Value> parse_object(const std::string& body) {
  auto doc = json::parse(body);
  // Parse errors pass through unchanged, and a well-formed non-object becomes a type error. A
  // success therefore always holds an object, which lets callers dereference as_object().
  if (doc && !doc->as_object()) return std::unexpected(json::invalid_type(*doc, "a JSON object"));
  return doc;
}

json::Read<DeviceAuthorization> parse_device_authorization(const std::string& body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  DeviceAuthorizationResponse reply;
  auto r = kDeviceAuthorizationJson.read_object(*doc->as_object(), reply);
  if (!r) return std::unexpected(r.error());
  DeviceAuthorization& a = reply;
  // `verification_url` is a name some servers use for `verification_uri`.
  if (reply.uri) {
    a.verification_uri = std::move(*reply.uri);
  } else if (reply.url) {
    a.verification_uri = std::move(*reply.url);
  } else {
    return std::unexpected("missing field `verification_uri`");
  }
  // Returns only the DeviceAuthorization part of the reply.
  return std::move(a);
}

// The successful token reply of RFC 6749 section 5.1; only the token is kept.
json::Read<std::string> parse_token_reply(const std::string& body) {
  auto doc = parse_object(body);
  if (!doc) return std::unexpected(doc.error());
  TokenResponse reply;
  auto r = kTokenResponseJson.read_object(*doc->as_object(), reply);
  if (!r) return std::unexpected(r.error());
  // token_type must be present for the read to succeed, but it is dropped.
  return std::move(reply.access_token);
}

// A reply of the OAuth endpoints: a success read by `parse`, an error reply,
// or something that is neither.
template <typename T, typename F>
std::expected<T, OAuthError> interpret(const std::expected<http::Reply, std::string>& reply,
                                       F parse) {
  // No reply at all becomes a Request failure carrying the client's text.
  if (!reply) return std::unexpected(OAuthError::request_failed(reply.error()));
  // http_call only passes on replies whose body was read, so the body is there.
  const std::string& body = *reply->body;
  // A 2xx reply that parse rejects falls through to unparsable. A non-2xx reply is the server's
  // error only if it reads as one; an HTML 404 page, for example, becomes a Parse failure holding
  // that page.
  if (reply->status >= 200 && reply->status < 300) {
    if (auto value = parse(body)) return std::move(*value);
  } else if (auto e = parse_error_reply(body)) {
    return std::unexpected(std::move(*e));
  }
  return std::unexpected(OAuthError::unparsable(body));
}

// Builds "{site}/api/auth/{endpoint}" and checks that it is a URL.
Result<std::string> auth_url(std::string_view site, std::string_view endpoint) {
  // site has already had its trailing slashes removed by start, so no double slash appears before
  // "api".
  std::string url = fmt::format("{}/api/auth/{}", site, endpoint);
  CURLU* parsed = curl_url();
  if (!parsed) return std::unexpected(CoreError::Network("out of memory"));
  // curl only validates the URL here; the handle is freed before rc is checked, so both outcomes
  // release it.
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return std::unexpected(CoreError::Network(curl_url_strerror(rc)));
  return url;
}

// Skips the same six characters that isspace matches in the C locale.
std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  return s;
}

}  // namespace

std::string OAuthError::error_reply_text() const {
  std::string out = code;
  if (description) out += fmt::format(": {}", *description);
  // For example, code "invalid_client", description "bad id" and uri U give "invalid_client: bad
  // id (see U)".
  if (uri) out += fmt::format(" (see {})", *uri);
  return out;
}

std::string OAuthError::describe() const {
  switch (kind) {
    case Kind::Request:
      return "Request failed";
    case Kind::Parse:
      return "Failed to parse server response";
    case Kind::ServerResponse:
      return fmt::format("Server returned error response: {}", error_reply_text());
    case Kind::Other:
      return fmt::format("Other error: {}", text);
  }
  // Reached only for a kind value outside the four enumerators.
  return text;
}

Pacing Pacing::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::duration d, std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            // Nothing ever notifies this local condition variable and the predicate is always
            // false, so the wait ends only when d elapses or the stop is requested.
            woken.wait_for(lock, stop, d, [] { return false; });
          }};
}

std::expected<http::Reply, std::string> http_call(const http::Agent& agent,
                                                  const http::Request& request) {
  // The body is capped at api::kJsonLimit; replies of any status return whole.
  auto reply = agent.send(request, api::kJsonLimit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply whose body could not be read becomes a plain error string.
  if (!reply->body) return std::unexpected(std::move(reply->body.error()));
  return reply;
}

std::expected<DeviceAuthorization, OAuthError> request_device_code(const http::Agent& agent,
                                                                   const Client& client) {
  std::string body = form_encode({{"client_id", client.client_id}});
  return interpret<DeviceAuthorization>(
      http_call(agent, form_post(client.device_authorization_url, body)),
      parse_device_authorization);
}

std::expected<std::string, OAuthError> poll_for_token(const http::Agent& agent,
                                                      const Client& client,
                                                      const DeviceAuthorization& authorization,
                                                      seconds limit, const Pacing& pacing,
                                                      std::stop_token stop) {
  // An interval beyond the limit ends polling at once; capping it keeps the
  // clock arithmetic below from overflowing on an absurd reply.
  seconds interval = authorization.interval && *authorization.interval >= 0
                         ? seconds(std::min<int64_t>(*authorization.interval, limit.count() + 1))
                         : kDefaultInterval;
  // The deadline is fixed before the first wait, so sleeps and requests both count against the
  // limit.
  const auto deadline = pacing.now() + limit;
  std::string body = form_encode({{"grant_type", kDeviceGrant},
                                  {"device_code", authorization.device_code},
                                  {"client_id", client.client_id}});
  // With limit 600 and interval 5, polls go out at 5, 10, … up to 600, since 595 + 5 is not past
  // the deadline. An interval capped at 601 fails the very first check.
  for (;;) {
    // The next poll would come after the limit: the code counts as expired.
    if (pacing.now() + interval > deadline)
      return std::unexpected(OAuthError::server("expired_token"));
    pacing.sleep(interval, stop);
    // A stop during the sleep ends polling before any request is sent.
    if (stop.stop_requested()) return std::unexpected(OAuthError::other("sign-in stopped"));
    auto token = interpret<std::string>(http_call(agent, form_post(client.token_url, body, stop)),
                                        parse_token_reply);
    if (token) return token;
    const OAuthError& e = token.error();
    // authorization_pending polls again at the same interval.
    if (e.kind == OAuthError::Kind::ServerResponse && e.code == "authorization_pending") continue;
    if (e.kind == OAuthError::Kind::ServerResponse && e.code == "slow_down") {
      interval += kSlowDownStep;
      continue;
    }
    // Any other failure, including an unreachable server, ends polling with that error.
    return token;
  }
}

SignInOutcome outcome_of(const std::expected<std::string, OAuthError>& result) {
  if (result) return SignInOutcome::Token(*result);
  const OAuthError& e = result.error();
  if (e.kind == OAuthError::Kind::ServerResponse) {
    if (e.code == "access_denied") return SignInOutcome::Refused();
    // This also covers the expired_token that poll_for_token produces itself when the limit
    // passes.
    if (e.code == "expired_token") return SignInOutcome::TimedOut();
    return SignInOutcome::Failed(e.error_reply_text());
  }
  // Other errors whose text mentions "expired" or "timeout" also count as timed out; "sign-in
  // stopped" does not, and becomes Failed.
  if (e.kind == OAuthError::Kind::Other &&
      (e.text.find("expired") != std::string::npos || e.text.find("timeout") != std::string::npos))
    return SignInOutcome::TimedOut();
  return SignInOutcome::Failed(e.describe());
}

std::optional<SignInOutcome> poll(std::stop_token stop, const Client& client,
                                  const DeviceAuthorization& authorization,
                                  const http::Agent& agent, seconds limit, const Pacing& pacing) {
  auto result = poll_for_token(agent, client, authorization, limit, pacing, stop);
  // A stop may have cut the last request short: its failure is no outcome.
  if (stop.stop_requested()) return std::nullopt;
  return outcome_of(result);
}

Result<PendingSignIn> start(const http::Agent& agent, std::string_view site, seconds limit,
                            Pacing pacing) {
  // Trimming keeps a site written with trailing slashes from yielding different endpoint URLs.
  std::string base = api::trim_trailing_slashes(std::string(site));
  auto device_url = auth_url(base, "device/code");
  if (!device_url) return std::unexpected(std::move(device_url.error()));
  auto token_url = auth_url(base, "device/token");
  if (!token_url) return std::unexpected(std::move(token_url.error()));
  Client client{std::string(kClientId), std::move(*device_url), std::move(*token_url)};

  auto authorization = request_device_code(agent, client);
  if (!authorization) {
    const OAuthError& e = authorization.error();
    if (e.kind == OAuthError::Kind::Request) {
      return std::unexpected(
          CoreError::Message(fmt::format("Couldn't reach the Tallowmarch site: {}", e.text)));
    }
    // A Parse failure whose body starts, after leading whitespace, with "<" is taken as an HTML
    // page, meaning the site has no device endpoint.
    if (e.kind == OAuthError::Kind::Parse &&
        trim_start(util::lossy_utf8(e.body)).starts_with("<")) {
      return std::unexpected(CoreError::Message("The Tallowmarch site doesn't offer sign-in yet."));
    }
    return std::unexpected(
        CoreError::Message(fmt::format("Couldn't start signing in: {}", e.describe())));
  }

  std::string code = authorization->user_code;
  // The complete address is preferred when the reply offers one.
  std::string url =
      authorization->verification_uri_complete.value_or(authorization->verification_uri);
  auto pending = PendingSignIn::launch(
      std::move(code), std::move(url),
      [client = std::move(client), authorization = std::move(*authorization), agent, limit,
       pacing = std::move(pacing)](std::stop_token stop) {
        return poll(std::move(stop), client, authorization, agent, limit, pacing);
      });
  if (!pending) {
    // A thread that could not be created is reported as "Couldn't start signing in: Other error: "
    // followed by the system's text.
    return std::unexpected(CoreError::Message(fmt::format(
        "Couldn't start signing in: {}", OAuthError::other(pending.error()).describe())));
  }
  return std::move(*pending);
}

}  // namespace tallowmarch::signin
