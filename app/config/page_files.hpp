#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tallowmarch/error.hpp>

namespace tallowmarch::app {

// One file of the page bundle, Brotli-compressed, keyed by its URL path with
// a leading "/".
struct PageFile {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
  std::string_view content_type;
};

// The embedded page bundle: its files sorted by path, and the hashes of its
// module scripts in the policy's source form 'sha256-<base64>'. Both come out
// of one run of the embedding tool, so the policy always admits the scripts
// the table serves.
struct PageTable {
  std::span<const PageFile> files;
  std::span<const std::string_view> script_hashes;
};

// The bundle built into the program: defined by the source that
// `tallowmarch_embed_pages` generates.
const PageTable& embedded_pages();

struct PageLookup {
  const PageFile* file = nullptr;  // null only when the table has no index.html
  bool index_fallback = false;     // the path matched nothing: the index is served
};

// The page file that answers a request path: the path itself, then with
// ".html" appended, then followed by "/index.html", then "/index.html".
PageLookup find_page_file(const PageTable& table, std::string_view request_path);

struct PageResponse {
  std::string body;
  std::string_view content_type;
  // Set on HTML responses: the value of their Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
  // Set when the index answers a path that matched nothing: the line the
  // asset server logs at debug level.
  std::optional<std::string> debug_line;
};

// Answers a request of the page: never fails for a missing file (the index
// is served instead); fails only when the table has no
// index or holds bytes that do not decompress.
Result<PageResponse> serve_page_request(const PageTable& table, std::string_view request_path);

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace tallowmarch::app
