#pragma once

// Placeholder until the site and ingest client lands: only what the engine
// needs to be built.

#include <string>

namespace tallowmarch {

class Api {
 public:
  static Api create(std::string site, std::string ingest, std::string prices);

  const std::string& site() const { return site_; }
  const std::string& ingest() const { return ingest_; }
  const std::string& prices() const { return prices_; }

 private:
  std::string site_, ingest_, prices_;
};

namespace api {
// Built-in service addresses, used when the settings leave them unset.
std::string default_site_address();
std::string default_ingest_address();
std::string default_prices_address();
}  // namespace api

}  // namespace tallowmarch
