// Serves the fake network on 127.0.0.1 so the app can be tried by hand: point its site, ingest
// and prices addresses at the printed URLs, then approve the sign-in on the page it opens.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakenet/fakenet.hpp"

namespace {

constexpr const char* kMarkets =
    R"({"format":1,"markets":[{"key":"US-Stormrage-Horde","path":"US-Stormrage-Horde/current.json","generated":1700000000}]})";
constexpr const char* kCurrent =
    R"({"format":1,"market":"US-Stormrage-Horde","columns":["key","value","min","qty","soldPerDay"],"rows":[["2589",1500,1200,340,12.5],["2592:-3",9800,9000,12,0.75]],"generated":1700000000})";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
    return 2;
  }
  const int port = argc == 2 ? std::atoi(argv[1]) : 0;
  auto net = tallowmarch::fakenet::FakeNetwork::listen_on(port);
  if (!net) {
    std::fprintf(stderr, "fakenet: %s\n", net.error().c_str());
    return 1;
  }
  // A person approves by hand, so poll at the usual pace.
  tallowmarch::fakenet::DeviceSettings device;
  device.interval = 5;
  device.page_on_localhost = true;
  (*net)->set_device(device);
  (*net)->set_price_file("markets.json", kMarkets);
  (*net)->set_price_file("US-Stormrage-Horde/current.json", kCurrent);

  std::printf("site and ingest: %s\nprices:          %s\nCtrl-C stops.\n",
              (*net)->base_url().c_str(), (*net)->prices_url().c_str());
  std::fflush(stdout);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
