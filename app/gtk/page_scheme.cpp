/*
 * Serves the page's files to WebKit under the program's own URI scheme. `register_page_scheme`
 * hands WebKit a heap copy of the page table, with `answer` as the request callback, and marks the
 * scheme secure, local and CORS-enabled. For each request, `answer` checks the origin with
 * `is_page_uri`, asks `serve_page_request` for the path and builds a 200 response with the body,
 * content type, a CORS header and an optional Content-Security-Policy. Any refusal or failure is
 * logged as a warning and finishes the request with an error.
 */
#include "gtk/page_scheme.hpp"

#include <fmt/format.h>
#include <string>

#include <libsoup/soup.h>
#include <tallowmarch/log.hpp>

#include "config/log_targets.hpp"
#include "config/policy.hpp"

namespace tallowmarch::app {
namespace {

constexpr std::string_view kLogTarget = log_target::kShell;

// Finishes `request` with an error in the "tallowmarch-page" domain, code 0. A request is finished
// once, so each caller returns right after this.
void fail(WebKitURISchemeRequest* request, const std::string& text) {
  tallowmarch::log::warn(kLogTarget, text);
  GError* error =
      g_error_new_literal(g_quark_from_static_string("tallowmarch-page"), 0, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& pages = *static_cast<const PageTable*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Another host of the scheme, or a look-alike origin, is refused before the table is consulted.
  if (!is_page_uri(uri)) {
    fail(request, fmt::format("page request {} refused: not the page origin", uri));
    return;
  }
  // Only the path goes to the table lookup, since the origin was already checked above.
  auto response = serve_page_request(pages, webkit_uri_scheme_request_get_path(request));
  if (!response) {
    fail(request, fmt::format("page request {} failed: {}", uri, response.error().display()));
    return;
  }
  if (response->debug_line) tallowmarch::log::debug(kLogTarget, *response->debug_line);

  // The body moves to the heap so the GBytes can point into it without a copy; the free function
  // deletes the string when the last reference to the bytes goes.
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, 200, "OK");
  webkit_uri_scheme_response_set_content_type(reply, std::string(response->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // WebKit checks the page's "crossorigin" and fetch requests of a custom
  // scheme as cross-origin even from the page origin itself.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kPageOrigin).c_str());
  if (response->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  // Releases only this function's references, after the response has been handed to the request.
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/';
}

void register_page_scheme(WebKitWebContext* context, const PageTable& pages) {
  const std::string scheme(kPageScheme);
  // The table is copied, so the caller's `pages` need not outlive the context; the copy is deleted
  // by the destroy function given here.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, new PageTable(pages),
                                         [](gpointer p) { delete static_cast<PageTable*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tallowmarch::app
