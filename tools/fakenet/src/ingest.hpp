// The ingest service: POST /v1/scans takes a KSF1 upload and keeps it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server.hpp"

namespace tallowmarch::fakenet {

struct Ingest {
  explicit Ingest(Server& server) : server(server) {}

  void install_routes();
  void upload(const Request& req, httplib::Response& res);

  Server& server;
  // Under server.mutex.
  std::map<std::string, StoredScan, std::less<>> scans;
  std::vector<std::string> scan_order;
};

}  // namespace tallowmarch::fakenet
