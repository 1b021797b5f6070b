// The price files: GET /v1/prices/<path>, with ETags and conditional requests.
#pragma once

#include <map>
#include <string>

#include "server.hpp"

namespace tallowmarch::fakenet {

struct PriceFiles {
  struct File {
    std::string bytes;
    std::string etag;
  };

  explicit PriceFiles(Server& server) : server(server) {}

  void install_routes();
  void price_file(const Request& req, httplib::Response& res);

  Server& server;
  // Under server.mutex.
  std::map<std::string, File, std::less<>> files;
  std::map<std::string, Canned, std::less<>> replies;
};

}  // namespace tallowmarch::fakenet
