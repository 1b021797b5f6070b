// The update host: the manifest at GET /app/latest.json and the packages at
// GET /app/packages/<name>, sized, unsized or chunked.
#pragma once

#include <map>
#include <string>

#include "server.hpp"

namespace tallowmarch::fakenet {

struct UpdateHost {
  struct Package {
    std::string bytes;
    PackageDelivery delivery = PackageDelivery::Sized;
    int status = 200;
  };

  explicit UpdateHost(Server& server) : server(server) {}

  void install_routes();
  void manifest_file(httplib::Response& res);
  void package_file(const Request& req, httplib::Response& res);

  Server& server;
  // Under server.mutex.
  ManifestReply manifest_reply = ManifestReply::NotFound;
  std::string manifest;
  std::map<std::string, Package, std::less<>> packages;
};

}  // namespace tallowmarch::fakenet
