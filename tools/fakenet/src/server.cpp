#include "server.hpp"

#include <algorithm>
#include <cctype>

namespace tallowmarch::fakenet {
namespace {

// cpp-httplib files the peer's and our own socket addresses among the request headers.
bool socket_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Request record_of(const httplib::Request& req) {
  Request rec{req.method, req.path, {}, {}, req.body, req.remote_port};
  for (const auto& [name, value] : req.params) {
    if (!rec.query.empty()) rec.query += '&';
    rec.query += name + "=" + value;
  }
  for (const auto& [name, value] : req.headers) {
    if (!socket_pseudo_header(name)) rec.headers.emplace(lower(name), value);
  }
  return rec;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void reply_canned(httplib::Response& res, const Canned& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
}

void reply_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain");
}

std::optional<std::string> bearer(const Request& req) {
  auto value = req.header("authorization");
  if (!value || value->size() < 7 || lower(value->substr(0, 7)) != "bearer ") return std::nullopt;
  return value->substr(7);
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::form(std::string_view name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Canned html_page(int status, std::string_view lead) {
  return Canned{status,
                std::string(lead) +
                    "<!DOCTYPE html>\n<html><head><title>Tallowmarch</title></head>"
                    "<body><h1>Page not found</h1></body></html>\n",
                "text/html; charset=utf-8"};
}

Server::Server() {
  // The engine's client keeps its connections open across many requests; closing them after
  // the library's default of five would hide a fault in its connection reuse.
  http.set_keep_alive_max_count(100000);
  // Each open connection holds a worker while it idles; leave room for several clients'
  // pools and a slowed reply at once.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A client on a busy machine can leave a reply of megabytes waiting for
  // seconds; the library's default of five would cut it short, as a network
  // fault the tests did not ask for (under Wine a send gives up at once then).
  http.set_write_timeout(std::chrono::minutes(2));
}

httplib::Server::Handler Server::wrap(std::optional<Endpoint> endpoint, Handler handler) {
  return [this, endpoint, handler = std::move(handler)](const httplib::Request& raw,
                                                        httplib::Response& res) {
    Request req = record_of(raw);
    std::optional<Canned> reply;
    std::chrono::milliseconds delay{0};
    {
      std::unique_lock lock(mutex);
      log.push_back(req);
      recorded.notify_all();
      if (endpoint) {
        if (auto it = canned.find(*endpoint); it != canned.end()) reply = it->second;
        if (auto it = delays.find(*endpoint); it != delays.end()) delay = it->second;
      }
      if (delay.count() > 0) stop_signal.wait_for(lock, delay, [this] { return stopping; });
    }
    if (reply) return reply_canned(res, *reply);
    handler(req, res);
  };
}

void Server::install_not_found() {
  auto not_found = wrap(std::nullopt, [](auto&, auto& res) { reply_text(res, 404, "not found"); });
  http.Get(".*", not_found);
  http.Post(".*", not_found);
  http.Put(".*", not_found);
  http.Patch(".*", not_found);
  http.Delete(".*", not_found);
  http.Options(".*", not_found);
}

bool Server::ingest_token_ok(const Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex);
  if (bearer(req) == ingest_token) return true;
  reply_text(res, 401, "unauthorized");
  return false;
}

}  // namespace tallowmarch::fakenet
