#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "config/page_files.hpp"

namespace tallowmarch::app {

// Whether `uri` is a document or file of the page origin (our scheme and its
// one host), so that a look-alike host does not pass.
bool is_page_uri(std::string_view uri);

// Serves `pages` under our scheme in `context`, registered as secure, local
// (no page of another scheme may load it) and CORS-enabled (the built page's
// module script is a "crossorigin" request). Other hosts of the scheme fail.
void register_page_scheme(WebKitWebContext* context, const PageTable& pages);

}  // namespace tallowmarch::app
