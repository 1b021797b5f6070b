#pragma once

// The engine's HTTP agent: libcurl easy handles attached to one share handle,
// so that every copy of an agent (the worker's and the sign-in poll thread's)
// draws on one pool of open connections.

#include <chrono>
#include <cstddef>
#include <expected>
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
};

class Agent {
 public:
  explicit Agent(Limits limits = {});

  // Sends the request, following at most 10 redirects and only to http or
  // https. Replies of every status are replies; the error is the client's
  // description of why no reply came back.
  std::expected<Reply, std::string> send(const Request& request, size_t body_limit) const;

  const Limits& limits() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

inline constexpr size_t kMiB = 1024 * 1024;

}  // namespace tallowmarch::http
