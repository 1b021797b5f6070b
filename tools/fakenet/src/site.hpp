// The site: its session endpoints and the OAuth 2.0 device flow, with the
// page where the player approves or denies a grant.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "server.hpp"

namespace tallowmarch::fakenet {

struct Site {
  struct IssuedGrant {
    Grant grant;
    std::chrono::steady_clock::time_point expires;
    bool used = false;  // a device code yields its token once (RFC 8628 section 3.5)
  };

  explicit Site(Server& server) : server(server) {}

  void install_routes();
  bool session_ok(const Request& req, httplib::Response& res);
  void device_code(const Request& req, httplib::Response& res);
  void device_token(const Request& req, httplib::Response& res);
  void decide_page(const Request& req, httplib::Response& res, GrantState state);
  bool decide(std::string_view user_code, GrantState state);
  void decide_all(GrantState state);

  Server& server;
  // Under server.mutex.
  SiteSettings settings;
  DeviceSettings device;
  std::vector<IssuedGrant> grants;
};

}  // namespace tallowmarch::fakenet
