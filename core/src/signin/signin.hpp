#pragma once

// Device sign-in: a small OAuth 2.0 device authorization grant client
// (RFC 8628) on the engine's HTTP agent, and the poll thread that waits for
// the player's approval.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <tallowmarch/error.hpp>
#include <tallowmarch/http.hpp>

#include "signin/types.hpp"

namespace tallowmarch::signin {

inline constexpr std::string_view kClientId = "tallowmarch-app";
inline constexpr std::chrono::seconds kPollLimit{600};
inline constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// The OAuth client's configuration: a public client with two endpoints.
struct Client {
  std::string client_id;
  std::string device_authorization_url;
  std::string token_url;
};

// The device authorization reply (RFC 8628 section 3.2).
struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  int64_t expires_in = 0;
  std::optional<int64_t> interval;
};

// The OAuth client's failures, in four kinds.
struct OAuthError {
  enum class Kind {
    Request,         // no reply; `text` is the HTTP client's description
    Parse,           // a reply that cannot be read; `body` is its raw body
    ServerResponse,  // an error reply: `code`, `description`, `uri`
    Other,           // anything else; `text` says what
  };
  Kind kind = Kind::Other;
  std::string text;
  std::string body;
  std::string code;
  std::optional<std::string> description;
  std::optional<std::string> uri;

  static OAuthError request_failed(std::string text) {
    return make(Kind::Request, std::move(text));
  }
  static OAuthError unparsable(std::string body) {
    OAuthError e = make(Kind::Parse, {});
    e.body = std::move(body);
    return e;
  }
  static OAuthError server(std::string code) {
    OAuthError e = make(Kind::ServerResponse, {});
    e.code = std::move(code);
    return e;
  }
  static OAuthError other(std::string text) { return make(Kind::Other, std::move(text)); }

  // "code", then ": description" and " (see uri)" when present.
  std::string error_reply_text() const;
  // The whole failure: "Request failed", "Failed to parse server response",
  // "Server returned error response: ...", "Other error: ...".
  std::string describe() const;

 private:
  static OAuthError make(Kind kind, std::string text) {
    OAuthError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
};

// How the poll thread tells time and waits; tests give it a fake clock. The
// real sleep ends early once the stop is requested.
struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration, std::stop_token)> sleep;

  static Pacing real();
};

// The transport of the OAuth client: the request as built, sent through the
// agent with nothing added; replies of every status come back whole (at most
// 10 MiB of body).
std::expected<http::Reply, std::string> http_call(const http::Agent& agent,
                                                  const http::Request& request);

// Section 3.1 and 3.2: asks for a device code.
std::expected<DeviceAuthorization, OAuthError> request_device_code(const http::Agent& agent,
                                                                   const Client& client);

// Sections 3.4 and 3.5: polls until the token comes, the player refuses, or
// `limit` passes (then `expired_token`). A requested `stop` abandons the
// request in flight and sends no further one.
std::expected<std::string, OAuthError> poll_for_token(
    const http::Agent& agent, const Client& client, const DeviceAuthorization& authorization,
    std::chrono::seconds limit, const Pacing& pacing, std::stop_token stop = {});

// Starts a sign-in: asks the site for a device code and leaves a thread,
// owned by the result, polling for the token.
Result<PendingSignIn> start(const http::Agent& agent, std::string_view site,
                            std::chrono::seconds limit, Pacing pacing = Pacing::real());

// The poll thread's body: the one outcome, or none once `stop` is requested.
std::optional<SignInOutcome> poll(std::stop_token stop, const Client& client,
                                  const DeviceAuthorization& authorization,
                                  const http::Agent& agent, std::chrono::seconds limit,
                                  const Pacing& pacing);

// Maps the end of polling to the one message of the poll thread.
SignInOutcome outcome_of(const std::expected<std::string, OAuthError>& result);

}  // namespace tallowmarch::signin
