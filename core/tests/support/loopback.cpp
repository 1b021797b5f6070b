#include "loopback.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

namespace tallowmarch::test {

namespace {

#if defined(_WIN32)
// (httplib has started Winsock for the process.)
using Socket = SOCKET;
void close_socket(Socket s) {
  ::closesocket(s);
}
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;
#else
using Socket = int;
void close_socket(Socket s) {
  ::close(s);
}
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// A TCP socket bound to a free port on 127.0.0.1, and that port.
std::pair<Socket, int> bound_loopback_socket() {
  const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == static_cast<Socket>(-1)) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

int closed_port() {
  auto [fd, port] = bound_loopback_socket();
  close_socket(fd);
  return port;
}

LoopbackServer::LoopbackServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
}

void LoopbackServer::start() {
  // The socket already listens, so clients may connect before the accept
  // loop runs.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() before the accept loop has begun would be lost, and the
  // destructor would then wait forever.
  while (!server_.is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

RawPeer::RawPeer(std::string reply) {
  std::tie(listener_, port_) = bound_loopback_socket();
  if (::listen(listener_, 1) != 0) std::abort();
  head_ = std::async(std::launch::async, [fd = listener_, reply = std::move(reply)] {
    const Socket conn = ::accept(fd, nullptr, nullptr);
    if (conn == static_cast<Socket>(-1)) return std::string();
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    // Take the body too, so that the client is not cut off while sending it.
    const std::string_view length_name = "Content-Length: ";
    if (auto at = data.find(length_name); end != std::string::npos && at < end) {
      const size_t want = end + 4 + std::stoul(data.substr(at + length_name.size()));
      while (data.size() < want) {
        const auto n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    (void)::send(conn, reply.data(), static_cast<int>(reply.size()), kNoSignal);
    close_socket(conn);
    return data.substr(0, end == std::string::npos ? data.size() : end + 2);
  });
}

RawPeer::~RawPeer() {
  // Wakes a pending accept when no request ever came.
  ::shutdown(listener_, kShutBoth);
  if (head_.valid()) head_.wait();
  close_socket(listener_);
}

std::string RawPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string RawPeer::head() {
  return head_.valid() ? head_.get() : std::string();
}

}  // namespace tallowmarch::test
