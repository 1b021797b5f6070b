#pragma once

#include <cstdint>
#include <string>

namespace tallowmarch {

// One scan as the addon exported it; its `data` is what the codec decodes.
struct Scan {
  std::string id;  // never empty
  std::string addon;
  std::string kind;
  int64_t time = 0;
  int64_t auctions = 0;
  std::string market;
  std::string version;
  int64_t build = 0;
  int64_t interface = 0;
  std::string encoding;
  std::string data;

  friend bool operator==(const Scan&, const Scan&) = default;
};

}  // namespace tallowmarch
