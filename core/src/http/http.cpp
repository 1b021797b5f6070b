/*
 * Implements the agent on libcurl. Agent holds a shared Shared, which owns the limits and one curl
 * share handle guarded by one mutex per lock kind, so copies of an agent share connections, DNS
 * results and TLS sessions. stream makes a fresh easy handle for each call, checks the headers and
 * method, sets options, and routes response headers and body through on_header and on_body into a
 * Transfer, which keeps only the latest response and feeds body bytes to the caller's sink within
 * a limit. send wraps stream with a sink that gathers the body into a Reply.
 */
#include <tallowmarch/http.hpp>

#include <array>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tallowmarch::http {

namespace {

// Folds ASCII letters only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Header lines reach on_header with their line ending, so trailing CR and LF are trimmed too: "
// text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What one transfer has seen so far. Headers of every response pass through
// here (redirects and interim replies included); the last complete block is
// the reply's.
struct Transfer {
  // Borrowed from stream's caller and valid only during curl_easy_perform.
  const BodySink* sink = nullptr;
  size_t limit = 0;
  long status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  bool body_started = false;  // of the current response
  // Reset at each status line, so the limit applies to each response's body separately.
  size_t received = 0;        // of the current response's body
  // Stays Whole unless a callback stops the transfer and records why.
  Streamed::End end = Streamed::End::Whole;

  // A complete header block that curl will not follow further: an interim
  // 1xx or a redirect with a Location is not yet the reply.
  bool have_reply() const {
    // For example, 100 Continue is not the reply, nor is 302 with a Location header, since curl
    // follows it. A 302 without Location or a complete 200 block is the reply. A redirect still
    // pending when MAXREDIRS stops curl is therefore not a reply.
    if (!headers_done || status < 200) return false;
    if (status >= 300 && status < 400) {
      for (const auto& h : headers)
        if (iequals(h.name, "location")) return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line starts a new response, so everything from a redirect or interim response is
  // dropped.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers_done = false;
    t->body_started = false;
    t->received = 0;
    t->status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // Digits after the first space give the status: "HTTP/1.1 404 Not Found" gives 404 and
      // "HTTP/2 200" gives 200; with no digits, it stays 0.
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t->status = t->status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Lines without a colon are ignored; the name is kept as sent and the value is trimmed.
    t->headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  // Returning anything other than the full size would abort the transfer.
  return size * count;
}

// Returning less than was given stops the transfer: CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // On the first chunk of each response, the sink may refuse it based on its status and headers;
  // an absent accept admits every response.
  if (!std::exchange(t->body_started, true) && t->sink->accept &&
      !t->sink->accept(t->status, t->headers)) {
    t->end = Streamed::End::Refused;
    return 0;
  }
  // Comparing against the room left avoids overflow in received+n. For example, with limit 10,
  // received 8 and n 4, 4 > 2 gives OverLimit, and no part of the chunk reaches the sink.
  if (n > t->limit - t->received) {
    t->end = Streamed::End::OverLimit;
    return 0;
  }
  t->received += n;
  if (!t->sink->take(std::string_view(data, n))) {
    t->end = Streamed::End::Stopped;
    return 0;
  }
  return n;
}

// A nonzero return makes curl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// A header value that would end the header line early changes what the
// request says; such a request is refused rather than sent.
bool safe_header_text(std::string_view s) {
  // The explicit length 3 puts the NUL in the set; without it, the literal would end before the
  // NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so list is
    // replaced only on success and the destructor still frees it all.
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// libcurl wants its global set-up done once per process, before the first
// transfer of any thread.
void set_up_libcurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* handle = curl_easy_init();
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

struct Agent::Shared {
  Limits limits;
  CURLSH* share = nullptr;
  // Indexed by curl_lock_data; the access mode is ignored, so shared and exclusive locks both take
  // the same mutex.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  explicit Shared(Limits l) : limits(l) {
    share = curl_share_init();
    // If init fails, share stays null and every stream call fails with the set-up error.
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // curl keeps this pointer, so Shared must not move; copying is deleted and Agent holds it
    // through shared_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
};

const std::string* Reply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

// The global set-up must run before the share handle is created.
Agent::Agent(Limits limits) {
  set_up_libcurl();
  shared_ = std::make_shared<Shared>(limits);
}

const Limits& Agent::limits() const {
  return shared_->limits;
}

std::expected<Streamed, std::string> Agent::stream(const Request& request, const BodySink& sink,
                                                   size_t body_limit) const {
  Easy easy;
  if (!easy.handle || !shared_->share) return std::unexpected("couldn't set up the HTTP client");
  CURL* h = easy.handle;

  // The list is declared before perform in the same scope because curl reads it during the
  // transfer.
  SList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!safe_header_text(name) || !safe_header_text(value) || name.empty() ||
        name.find(':') != std::string::npos) {
      return std::unexpected(fmt::format("invalid value for header {}", name));
    }
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name:" with nothing but blanks after it would make libcurl drop the
    // header; "Name;" sends it empty, which is what a receiver reads from a
    // blank value anyway.
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    // For example, {"X-A", " "} is sent as "X-A;" and {"X-A", "v"} as "X-A: v".
    if (!headers.add(blank ? name + ";" : name + ": " + value))
      return std::unexpected("out of memory");
  }
  if (!safe_header_text(request.user_agent)) {
    return std::unexpected("invalid value for header User-Agent");
  }
  const bool post = request.method == "POST";
  if (post) {
    // libcurl would add a form Content-Type of its own and, for large bodies,
    // wait for a 100 Continue; neither is part of our requests.
    if (!has_content_type && !headers.add("Content-Type:")) return std::unexpected("out of memory");
    if (!headers.add("Expect:")) return std::unexpected("out of memory");
  } else if (request.method != "GET") {
    return std::unexpected(fmt::format("unsupported method {}", request.method));
  }

  // curl writes into this buffer during perform, so it must outlive that call.
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.sink = &sink;
  t.limit = body_limit;
  const auto& limits = shared_->limits;
  // https_only restricts both the first URL and every redirect target.
  const char* schemes = request.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Custom Authorization headers stay with the first host (libcurl's default
  // without CURLOPT_UNRESTRICTED_AUTH); set explicitly so it cannot drift.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // The stall check is set only when both the byte rate and the time are positive.
  if (limits.low_speed_bytes > 0 && limits.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  }
  if (request.refuse_announced_oversize) {
    // curl then fails early when the announced length exceeds the limit; step 779 maps that
    // failure to OverLimit.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));
  }
  // Keeps curl from using signals for timeouts, which is required when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // With no User-Agent given, libcurl sends none.
  if (!request.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // The callback is installed only when a stop can be requested; NOPROGRESS 0 is what makes curl
  // call it.
  if (request.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    // curl takes a void pointer here; on_progress only reads through it.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&request.stop));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // A null pointer would make libcurl read the body from a callback.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    // The size is set explicitly, so the body may contain zero bytes and need not end in NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  Streamed streamed;
  streamed.status = t.status;
  streamed.headers = std::move(t.headers);
  // Judged on the last header block seen, even if the transfer then failed.
  streamed.have_reply = t.have_reply();
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &streamed.local_port);
  streamed.end = t.end;
  if (rc == CURLE_FILESIZE_EXCEEDED) streamed.end = Streamed::End::OverLimit;
  if (rc != CURLE_OK) {
    streamed.failure =
        error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    // A failure with no reason recorded by a callback is Broken; Refused, Stopped and OverLimit
    // keep their own reason.
    if (streamed.end == Streamed::End::Whole) streamed.end = Streamed::End::Broken;
  }
  return streamed;
}

std::expected<Reply, std::string> Agent::send(const Request& request, size_t body_limit) const {
  std::string body;
  // Clearing at the first chunk of each response discards the body of a followed redirect.
  const BodySink sink{[&body](long, const std::vector<Header>&) {
                        body.clear();
                        return true;
                      },
                      [&body](std::string_view data) {
                        body.append(data);
                        return true;
                      }};
  auto streamed = stream(request, sink, body_limit);
  if (!streamed) return std::unexpected(streamed.error());
  // A failure after a complete final header block, such as a body cut off or over the limit, still
  // returns a Reply whose body carries the error.
  if (!streamed->failure.empty() && !streamed->have_reply) {
    return std::unexpected(streamed->failure);
  }
  Reply reply;
  reply.status = streamed->status;
  reply.headers = std::move(streamed->headers);
  reply.local_port = streamed->local_port;
  if (streamed->end == Streamed::End::OverLimit) {
    // For example, with kJsonLimit this reads "reply body longer than 10485760 bytes".
    reply.body = std::unexpected(fmt::format("reply body longer than {} bytes", body_limit));
  } else if (streamed->end != Streamed::End::Whole) {
    reply.body = std::unexpected(streamed->failure);
  } else {
    reply.body = std::move(body);
  }
  return reply;
}

}  // namespace tallowmarch::http
