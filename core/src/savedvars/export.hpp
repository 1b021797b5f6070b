#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan/scan_record.hpp"

namespace tallowmarch {

// The addon's export, the global TallowmarchExport.
struct Export {
  std::optional<int64_t> written;
  std::string addon;
  std::vector<Scan> scans;

  friend bool operator==(const Export&, const Export&) = default;
};

}  // namespace tallowmarch
