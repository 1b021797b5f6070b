#pragma once

#include <expected>
#include <string>

namespace tallowmarch::app {

// Hands an address to the system's default handler (for web addresses the
// default browser). The error is a text that the page shows as it is.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

}  // namespace tallowmarch::app
