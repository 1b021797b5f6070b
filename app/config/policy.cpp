#include "config/policy.hpp"

#include <fmt/format.h>

namespace tallowmarch::app {

std::string content_security_policy() {
  // connect-src holds only the page's own scheme. The page bridge is a WebKit
  // script message handler: its calls and events are not network requests, so
  // the policy needs no loopback origin for them, and every fetch to any other
  // address stays blocked.
  return fmt::format(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "connect-src {}:",
      kPageScheme);
}

std::string served_content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string policy = content_security_policy() + "; script-src 'self'";
  for (std::string_view hash : script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace tallowmarch::app
