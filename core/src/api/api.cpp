#include "api/api.hpp"

namespace tallowmarch {

namespace {
std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

Api Api::create(std::string site, std::string ingest, std::string prices) {
  Api a;
  a.site_ = trim_slash(std::move(site));
  a.ingest_ = trim_slash(std::move(ingest));
  a.prices_ = trim_slash(std::move(prices));
  return a;
}

namespace api {
std::string default_site_address() {
  return "https://tallowmarch.example";
}
std::string default_ingest_address() {
  return "https://ingest.tallowmarch.example";
}
std::string default_prices_address() {
  return default_ingest_address() + "/v1/prices";
}
}  // namespace api

}  // namespace tallowmarch
