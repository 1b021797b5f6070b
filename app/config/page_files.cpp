/*
 * Serves the embedded page bundle. A request path is resolved by binary search over the sorted
 * file table, the chosen file is decompressed with streaming Brotli, and HTML responses get their
 * Content-Security-Policy. A path that matches nothing is answered with the index and a debug
 * line.
 */
#include "config/page_files.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <string>

#include <brotli/decode.h>

#include "config/policy.hpp"

namespace tallowmarch::app {
namespace {

constexpr std::string_view kIndex = "/index.html";

const PageFile* find_exact(const PageTable& table, std::string_view path) {
  // lower_bound needs files sorted by path; the projection compares only the path field.
  const auto it = std::ranges::lower_bound(table.files, path, {}, &PageFile::path);
  return it != table.files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

PageLookup find_page_file(const PageTable& table, std::string_view request_path) {
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  // Both "" and "/" give the index as an exact match, not a fallback; only one leading slash is
  // stripped.
  if (request_path.empty()) return {find_exact(table, kIndex), false};
  const std::string path = fmt::format("/{}", request_path);
  // For "settings" or "/settings": "/settings", "/settings.html", then "/settings/index.html";
  // when none exists, the index with index_fallback set.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (const PageFile* file = find_exact(table, candidate)) return {file, false};
  }
  return {find_exact(table, kIndex), true};
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(CoreError::Message("brotli: out of memory"));
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round fills at most the 16 KiB buffer and appends what was written; the loop also ends on
  // error or when the input runs out.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Success with input left over counts as trailing data, and a stream that ends early as
  // truncated.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  // The error text is read before the state is destroyed.
  const char* error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (!complete) {
    return std::unexpected(CoreError::Message(
        result == BROTLI_DECODER_RESULT_ERROR ? fmt::format("brotli: {}", error)
                                              : std::string("brotli: truncated or trailing data")));
  }
  return out;
}

Result<PageResponse> serve_page_request(const PageTable& table, std::string_view request_path) {
  const PageLookup lookup = find_page_file(table, request_path);
  if (lookup.file == nullptr) {
    return std::unexpected(CoreError::Message("the page bundle has no index.html"));
  }
  auto body = brotli_decompress(lookup.file->compressed);
  if (!body) {
    return std::unexpected(CoreError::Message(
        fmt::format("page file {}: {}", lookup.file->path, body.error().display())));
  }
  PageResponse response{.body = std::move(*body),
                        .content_type = lookup.file->content_type,
                        .content_security_policy = std::nullopt,
                        .debug_line = std::nullopt};
  // A prefix test, so "text/html; charset=utf-8" also gets the policy.
  if (lookup.file->content_type.starts_with("text/html")) {
    response.content_security_policy = served_content_security_policy(table.script_hashes);
  }
  if (lookup.index_fallback) {
    // The original request path is logged; substr(1) drops the slash, giving "index.html".
    response.debug_line =
        fmt::format("asset {} not found; serving {} instead", request_path, kIndex.substr(1));
  }
  return response;
}

}  // namespace tallowmarch::app
