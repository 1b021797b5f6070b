#include "config/loopback.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tallowmarch::app {

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first "/", "?" or "#"; all that may stand
  // between the host and there is a port.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  constexpr std::array<std::string_view, 3> kHosts = {"localhost", "127.0.0.1", "[::1]"};
  return std::ranges::any_of(kHosts, [authority](std::string_view host) {
    if (!authority.starts_with(host)) return false;
    const std::string_view port = authority.substr(host.size());
    return port.empty() ||
           (port.front() == ':' && std::all_of(port.begin() + 1, port.end(), [](unsigned char c) {
              return std::isdigit(c) != 0;
            }));
  });
}

}  // namespace tallowmarch::app
