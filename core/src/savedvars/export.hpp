#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallowmarch {

// One scan as the addon exported it.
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

// The addon's export, the global TallowmarchExport.
struct Export {
  std::optional<int64_t> written;
  std::string addon;
  std::vector<Scan> scans;

  friend bool operator==(const Export&, const Export&) = default;
};

}  // namespace tallowmarch
