// Embeds a built page folder into the program: writes one C++ source that
// defines `tallowmarch::app::embedded_pages()` (app/config/page_files.hpp),
// a table of every file of the folder keyed by its URL path, each file
// Brotli-compressed, and the policy hashes of its module scripts.
//
//   embed_pages DIST_DIR OUTPUT_CPP

#include <brotli/encode.h>
#include <sodium.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string url_path;
  std::vector<std::uint8_t> compressed;
  std::string_view content_type;
  bool module_script = false;
  std::string plain;
};

// A fixed table rather than the build machine's MIME database, so that the
// same folder always gives the same program.
std::string_view content_type_for(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},  {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  const std::string ext = file.extension().string();
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> compress(const std::string& plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                             &size, out.data())) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

// The policy's source form of a script: 'sha256-' and the standard base64 of
// the SHA-256 of its bytes.
std::string script_hash(const std::string& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", base64);
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f || c == '?') {
      // Octal escapes take at most three digits, so a following digit is safe.
      out += fmt::format("\\{:03o}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::expected<std::vector<Entry>, std::string> collect(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return std::unexpected(fmt::format("{} is not a folder", dist.string()));
  }
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto plain = read_file(it->path());
    if (!plain) return std::unexpected(plain.error());
    auto compressed = compress(*plain);
    if (!compressed) return std::unexpected(compressed.error());
    const fs::path relative = it->path().lexically_relative(dist);
    const std::string_view type = content_type_for(relative);
    entries.push_back({.url_path = "/" + relative.generic_string(),
                       .compressed = std::move(*compressed),
                       .content_type = type,
                       .module_script = type == "text/javascript",
                       .plain = std::move(*plain)});
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dist.string(), ec.message()));
  std::ranges::sort(entries, {}, &Entry::url_path);
  if (!std::ranges::any_of(entries, [](const Entry& e) { return e.url_path == "/index.html"; })) {
    return std::unexpected(fmt::format("{} has no index.html", dist.string()));
  }
  return entries;
}

std::string generate(const std::vector<Entry>& entries, const fs::path& dist) {
  std::string out = fmt::format(
      "// Generated by embed_pages from {}; do not edit.\n"
      "#include \"config/page_files.hpp\"\n\n"
      "namespace tallowmarch::app {{\nnamespace {{\n\n",
      dist.filename().string());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += fmt::format("// {}: {} bytes, {} compressed\nconstexpr std::uint8_t kFile{}[] = {{",
                       cpp_literal(entries[i].url_path), entries[i].plain.size(),
                       entries[i].compressed.size(), i);
    for (std::size_t b = 0; b < entries[i].compressed.size(); ++b) {
      out += fmt::format("{}{}", b % 16 == 0 ? "\n    " : " ", entries[i].compressed[b]) + ",";
    }
    out += "\n};\n\n";
  }
  out += "constexpr PageFile kFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += fmt::format("    {{{}, kFile{}, {}}},\n", cpp_literal(entries[i].url_path), i,
                       cpp_literal(entries[i].content_type));
  }
  out += "};\n\n";
  std::vector<std::string> hashes;
  for (const Entry& e : entries) {
    if (e.module_script) hashes.push_back(script_hash(e.plain));
  }
  if (hashes.empty()) {
    out += "constexpr PageTable kTable{kFiles, {}};\n";
  } else {
    out += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& hash : hashes) out += fmt::format("    {},\n", cpp_literal(hash));
    out += "};\n\nconstexpr PageTable kTable{kFiles, kScriptHashes};\n";
  }
  out +=
      "\n}  // namespace\n\nconst PageTable& embedded_pages() { return kTable; }\n\n"
      "}  // namespace tallowmarch::app\n";
  return out;
}

std::expected<void, std::string> write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: embed_pages DIST_DIR OUTPUT_CPP\n", stderr);
    return 2;
  }
  if (sodium_init() < 0) {
    std::fputs("embed_pages: libsodium failed to start\n", stderr);
    return 1;
  }
  const fs::path dist = argv[1];
  auto entries = collect(dist);
  if (!entries) {
    std::fprintf(stderr, "embed_pages: %s\n", entries.error().c_str());
    return 1;
  }
  if (auto written = write_file(argv[2], generate(*entries, dist)); !written) {
    std::fprintf(stderr, "embed_pages: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
