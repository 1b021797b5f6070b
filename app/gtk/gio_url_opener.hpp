#pragma once

#include "desktop/url_opener.hpp"

namespace tallowmarch::app {

// Opens an address with the desktop's default handler for its scheme (for
// web addresses the default browser), through GIO.
class GioUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) override;
};

}  // namespace tallowmarch::app
