#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tallowmarch::app {

// The page is served from this URI scheme of ours, under one fixed host, so
// that "the local page" is one origin that no web address can take.
inline constexpr std::string_view kPageScheme = "tallowmarch";
inline constexpr std::string_view kPageOrigin = "tallowmarch://localhost";

// The configured content-security policy: its directives joined by "; ".
std::string content_security_policy();

// The policy of an HTML response: the configured one plus a `script-src`
// directive admitting the bundle and the given script hashes (each in the
// source form 'sha256-...').
std::string served_content_security_policy(std::span<const std::string_view> script_hashes);

}  // namespace tallowmarch::app
