// The whole fake: the shared server and its four services, each of which
// answers under its own paths.
#pragma once

#include "ingest.hpp"
#include "price_files.hpp"
#include "server.hpp"
#include "site.hpp"
#include "update_host.hpp"

namespace tallowmarch::fakenet {

struct FakeNetwork::Impl {
  Impl() {
    site.install_routes();
    ingest.install_routes();
    prices.install_routes();
    updates.install_routes();
    server.install_not_found();
  }

  Server server;
  Site site{server};
  Ingest ingest{server};
  PriceFiles prices{server};
  UpdateHost updates{server};
};

}  // namespace tallowmarch::fakenet
