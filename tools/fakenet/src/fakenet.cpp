// The fake's life (listening, serving, stopping) and what a test reads and
// sets of every endpoint alike; each service's own part is in its file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "fakenet/fakenet.hpp"
#include "network.hpp"

namespace tallowmarch::fakenet {

// Takes an Impl whose server is already bound, starts the accept loop on its own thread, and
// returns only once the server reports it is running. If that takes more than 30 seconds, it
// aborts the process.
FakeNetwork::FakeNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The lambda captures the raw Impl pointer. This is sound because the destructor joins the
  // thread before impl_ is destroyed.
  impl_->server.thread =
      std::thread([impl = impl_.get()] { impl->server.http.listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so a fake destroyed at
  // once would wait for its thread for ever: return only once it serves.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every millisecond. The wait is usually short because the socket is already bound.
  while (!impl_->server.http.is_running()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "fake network: the server did not start\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Binds any free loopback port and aborts if it cannot. listen_on is the form that reports failure
// as an error instead.
FakeNetwork::FakeNetwork()
    : FakeNetwork([] {
        auto impl = std::make_unique<Impl>();
        impl->server.port = impl->server.http.bind_to_any_port("127.0.0.1");
        if (impl->server.port <= 0) {
          std::fprintf(stderr, "fake network: cannot listen on 127.0.0.1\n");
          std::abort();
        }
        return impl;
      }()) {}

// A port of 0 picks any free port. A failed bind_to_port leaves port at its initial 0, so the
// single check below covers both kinds of failure.
std::expected<std::unique_ptr<FakeNetwork>, std::string> FakeNetwork::listen_on(int port) {
  auto impl = std::make_unique<Impl>();
  if (port == 0) {
    impl->server.port = impl->server.http.bind_to_any_port("127.0.0.1");
  } else if (impl->server.http.bind_to_port("127.0.0.1", port)) {
    impl->server.port = port;
  }
  if (impl->server.port <= 0) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return std::unique_ptr<FakeNetwork>(new FakeNetwork(std::move(impl)));
}

// Sets stopping under the lock, then wakes any handler sleeping out a delay, then stops the HTTP
// server and joins the listen thread.
FakeNetwork::~FakeNetwork() {
  {
    std::lock_guard lock(impl_->server.mutex);
    impl_->server.stopping = true;
  }
  // Without this, a handler held by set_delay would wait out its full delay before stop() could
  // finish.
  impl_->server.stop_signal.notify_all();
  impl_->server.http.stop();
  if (impl_->server.thread.joinable()) impl_->server.thread.join();
}

int FakeNetwork::port() const {
  return impl_->server.port;
}
std::string FakeNetwork::base_url() const {
  return impl_->server.base_url();
}

// Returns a copy taken under the lock, so the test can read it while handlers keep appending.
std::vector<Request> FakeNetwork::requests() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->server.log;
}

// Compares the path exactly. The query is kept in a separate field and plays no part in the match.
std::vector<Request> FakeNetwork::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->server.mutex);
  std::vector<Request> out;
  std::ranges::copy_if(impl_->server.log, std::back_inserter(out),
                       [path](const Request& r) { return r.path == path; });
  return out;
}

std::size_t FakeNetwork::request_count() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->server.log.size();
}

void FakeNetwork::clear_requests() {
  std::lock_guard lock(impl_->server.mutex);
  impl_->server.log.clear();
}

// Every logged request notifies recorded, and the predicate recounts the matching paths each time.
// It returns false on timeout, and true at once when count is 0.
bool FakeNetwork::wait_for_requests(std::string_view path, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->server.mutex);
  return impl_->server.recorded.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count(impl_->server.log, path, &Request::path)) >=
           count;
  });
}

// A canned reply is sent after the endpoint's delay instead of its own handler, and it replaces
// any earlier reply for that endpoint.
void FakeNetwork::set_reply(Endpoint endpoint, Canned reply) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->server.canned[endpoint] = std::move(reply);
}

void FakeNetwork::clear_reply(Endpoint endpoint) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->server.canned.erase(endpoint);
}

// A delay of zero or less means no wait, because wrap only sleeps when the count is positive.
void FakeNetwork::set_delay(Endpoint endpoint, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->server.mutex);
  impl_->server.delays[endpoint] = delay;
}

}  // namespace tallowmarch::fakenet
