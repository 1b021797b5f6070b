// What the fake's four services share: the one HTTP server, the record of
// every request, the switches every endpoint has (a canned reply, a delay),
// the ingest token, and the reply helpers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakenet/fakenet.hpp"

namespace tallowmarch::fakenet {

using Json = nlohmann::json;

std::string lower(std::string_view text);
void reply_json(httplib::Response& res, int status, const Json& body);
void reply_text(httplib::Response& res, int status, std::string text);
void reply_canned(httplib::Response& res, const Canned& reply);
// The bearer of an "Authorization: Bearer X" header (scheme in any case), or none.
std::optional<std::string> bearer(const Request& req);

struct Server {
  using Handler = std::function<void(const Request&, httplib::Response&)>;

  Server();

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Records the request, then applies the endpoint's delay and canned reply,
  // if any, before its own behaviour.
  httplib::Server::Handler wrap(std::optional<Endpoint> endpoint, Handler handler);
  // Records everything no service answers, then answers 404.
  void install_not_found();
  // The ingest token is the bearer of uploads and of price files alike.
  bool ingest_token_ok(const Request& req, httplib::Response& res);

  httplib::Server http;
  std::thread thread;
  int port = 0;

  // Guards everything below and every service's settings and records.
  mutable std::mutex mutex;
  std::condition_variable stop_signal;
  mutable std::condition_variable recorded;
  bool stopping = false;
  std::vector<Request> log;
  std::map<Endpoint, Canned> canned;
  std::map<Endpoint, std::chrono::milliseconds> delays;
  std::string ingest_token = "ingest-token";
};

}  // namespace tallowmarch::fakenet
