#pragma once

// Small loopback servers for HTTP client tests that the fake network does not
// play: a port nobody listens on, and a server whose handlers a test writes.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace tallowmarch::test {

// A port on 127.0.0.1 that was free a moment ago and has no listener.
int closed_port();

// An httplib server on 127.0.0.1 at a free port, running on its own thread
// until destroyed. Add handlers through `server()` before `start()`.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A peer that takes one request on 127.0.0.1 and keeps its header lines
// exactly as they came over the wire (httplib leaves out headers with an empty
// value), then answers `reply` (a whole HTTP response) and closes.
class RawPeer {
 public:
  explicit RawPeer(std::string reply =
                       "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n");
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The request line and header lines, up to the blank line; waits for them.
  std::string head();

 private:
  std::intptr_t listener_ = -1;  // the listening socket
  int port_ = 0;
  std::future<std::string> head_;
};

}  // namespace tallowmarch::test
