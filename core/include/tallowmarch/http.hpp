#pragma once

// The program's one HTTP client: libcurl easy handles attached to one share
// handle, so that every copy of an agent (the worker's and the sign-in poll
// thread's, or the updater's) draws on one pool of open connections. The
// rules of every transfer (schemes, redirects, time and size limits) and
// libcurl's process-wide set-up live behind it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;  // sent in this order; nothing else is added by us
  std::string_view body;        // POST only; borrowed, sent without a copy
  // Once requested, the transfer is abandoned within about a second.
  std::stop_token stop;
  // Only https, for the request and every redirect; otherwise http too.
  bool https_only = false;
  // libcurl's own User-Agent header; none when empty.
  std::string user_agent;
  // A reply that announces a body longer than the limit is refused before
  // its body is read (as a body over the limit is).
  bool refuse_announced_oversize = false;
};

struct Reply {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order
  // The body, or why it could not be read whole (a broken transfer, or a body
  // longer than the request's limit, at which point the transfer was stopped).
  std::expected<std::string, std::string> body;
  // The local port of the connection that carried the request.
  long local_port = 0;

  // The first header of that name, compared without regard to case.
  const std::string* header(std::string_view name) const;
};

struct Limits {
  std::chrono::milliseconds overall{120'000};  // one whole request, body included
  std::chrono::milliseconds connect{15'000};
  // A transfer slower than `low_speed_bytes` a second for `low_speed_time`
  // is abandoned; no such bound while either is zero.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

// Where a streamed reply's body goes, as it arrives.
struct BodySink {
  // Before the first byte of a response's body, with its status and headers;
  // false: the body is not read and the transfer ends (Streamed::End::Refused).
  // Empty: every response is taken.
  std::function<bool(long status, const std::vector<Header>& headers)> accept;
  // One piece of the body; false ends the transfer (Streamed::End::Stopped).
  std::function<bool(std::string_view data)> take;
};

// What a streamed transfer saw.
struct Streamed {
  enum class End {
    Whole,      // the body came whole
    Refused,    // the sink's accept said no
    OverLimit,  // the body was, or was announced as, longer than the limit
    Stopped,    // the sink's take said no
    Broken,     // libcurl gave up: `failure` says why
  };
  long status = 0;
  std::vector<Header> headers;  // of the last response seen, in order
  // Whether that response is the reply: its head came whole, and it is
  // neither an interim 1xx nor a redirect that is followed.
  bool have_reply = false;
  long local_port = 0;
  End end = End::Whole;
  // libcurl's description of how the transfer failed, whatever the end; empty
  // after a transfer that libcurl finished.
  std::string failure;
};

class Agent {
 public:
  explicit Agent(Limits limits = {});

  // Sends the request, following at most 10 redirects and only to http or
  // https (https alone where the request says so). Replies of every status are replies; the error
  // is the client's description of why no reply came back.
  std::expected<Reply, std::string> send(const Request& request, size_t body_limit) const;

  // The same request, its reply's body handed to `sink` piece by piece, at
  // most `body_limit` bytes of each response. The error is why nothing was
  // sent (a header that would change the request, an unknown method, no
  // client).
  std::expected<Streamed, std::string> stream(const Request& request, const BodySink& sink,
                                              size_t body_limit) const;

  const Limits& limits() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

inline constexpr size_t kMiB = 1024 * 1024;

}  // namespace tallowmarch::http
