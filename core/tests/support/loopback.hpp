#pragma once

// Small loopback servers for HTTP client tests that the fake network does not
// play: a port nobody listens on, and a server whose handlers a test writes.

#include <functional>
#include <memory>
#include <string>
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

}  // namespace tallowmarch::test
