#pragma once

#include <string_view>

namespace tallowmarch::app {

// Whether `url` is plain http to this machine: "http://", then exactly one of
// the hosts "localhost", "127.0.0.1" or "[::1]", then nothing but an optional
// port before the path, query or fragment. The test is byte-wise, letter case
// as written, so that "http://localhost.example.net/" or
// "http://localhost@example.net/" is not taken for this machine. The sign-in
// page and (when a test asks for it) the updater admit plain http only here.
bool is_loopback_http(std::string_view url);

}  // namespace tallowmarch::app
