/*
 * Tests the page bundle: finding a request's file in a PageTable, serving it decompressed with a
 * policy header and a debug line, the table embedded at build time from PAGES_DIST, and the
 * EMBED_PAGES tool that generates it. Lookup tests use a small table held in the test,
 * embedded-table tests compare each entry with the file on disk, and the tool is run as a child
 * process whose exit code and output file are checked.
 */
#include "config/page_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "config/policy.hpp"

namespace tallowmarch::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which the embedded-table test rejects.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A table whose bytes do not matter: only the lookup reads it.
constexpr std::uint8_t kNoBytes[] = {0};
// The entries pair up paths that compete under the lookup's rules, "/docs/intro" beside
// "/docs/intro.html" and "/guide.html" beside "/guide/index.html", so the cases can pin down which
// rule wins.
constexpr PageFile kLookupFiles[] = {
    {"/about.html", kNoBytes, "text/html"},
    {"/assets/app.js", kNoBytes, "text/javascript"},
    {"/docs/index.html", kNoBytes, "text/html"},
    {"/docs/intro", kNoBytes, "application/octet-stream"},
    {"/docs/intro.html", kNoBytes, "text/html"},
    {"/guide.html", kNoBytes, "text/html"},
    {"/guide/index.html", kNoBytes, "text/html"},
    {"/index.html", kNoBytes, "text/html"},
};
// No script hashes are listed; lookup does not use them.
constexpr PageTable kLookupTable{kLookupFiles, {}};

struct LookupCase {
  std::string_view request;
  std::string_view served;
  bool fallback;
};

// Example: "/about" has no exact entry, so the ".html" rule serves "/about.html"; "/docs/" keeps
// its slash, matches none of the rules and falls back to "/index.html". Matching is case
// sensitive.
TEST(PageLookup, FindsThePathThenHtmlThenFolderIndexElseTheIndex) {
  const LookupCase cases[] = {
      {"/", "/index.html", false},
      {"", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/assets/app.js", "/assets/app.js", false},
      {"assets/app.js", "/assets/app.js", false},
      {"/about", "/about.html", false},
      {"/docs", "/docs/index.html", false},
      {"/docs/intro", "/docs/intro", false},  // the exact path wins over ".html"
      {"/guide", "/guide.html", false},       // ".html" wins over the folder's index
      {"/guide/", "/index.html", true},
      {"/docs/", "/index.html", true},
      {"/about.htm", "/index.html", true},
      {"/assets/missing.js", "/index.html", true},
      {"/ASSETS/app.js", "/index.html", true},
      {"//assets/app.js", "/index.html", true},  // only one leading "/" is dropped
  };
  for (const auto& c : cases) {
    const PageLookup found = find_page_file(kLookupTable, c.request);
    // With "/index.html" in the table every request finds a file, so a null here is a failure, not
    // a fallback.
    ASSERT_NE(found.file, nullptr) << c.request;
    EXPECT_EQ(found.file->path, c.served) << c.request;
    EXPECT_EQ(found.index_fallback, c.fallback) << c.request;
  }
}

TEST(PageLookup, TableWithoutIndexIsAnErrorNotACrash) {
  // The first two entries are "/about.html" and "/assets/app.js", leaving the table with no index
  // to fall back to.
  const PageTable no_index{std::span(kLookupFiles).first(2), {}};
  EXPECT_EQ(find_page_file(no_index, "/").file, nullptr);
  EXPECT_EQ(find_page_file(no_index, "/missing").file, nullptr);
  auto served = serve_page_request(no_index, "/missing");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().display(), "the page bundle has no index.html");
}

TEST(PageServe, BytesThatDoNotDecompressAreAnError) {
  // Four bytes that are not a valid brotli stream; the error names the file and the decoder.
  constexpr std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0xff};
  const PageFile files[] = {{"/index.html", kGarbage, "text/html"}};
  auto served = serve_page_request(PageTable{files, {}}, "/");
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().display().starts_with("page file /index.html: brotli: "))
      << served.error().display();
}

// The fixture bundle embedded at build time from pages/dist.
class EmbeddedPages : public ::testing::Test {
 protected:
  const PageTable& table = embedded_pages();
  const fs::path dist = PAGES_DIST;
};

// The SHA-256 of pages/dist/assets/index-a1b2.js in base64, computed apart from the
// program (openssl dgst -sha256 -binary | base64): a change of that file must change it.
constexpr std::string_view kScriptHash = "'sha256-0Olz4928q9ylZY69NWAF4mAdCNNyNpop1haTQj6UFXk='";

TEST_F(EmbeddedPages, HoldsEveryFileOfTheFolderCompressedWithItsType) {
  struct Expected {
    std::string_view path;
    std::string_view type;
  };
  const Expected expected[] = {
      {"/assets/index-a1b2.js", "text/javascript"},
      {"/assets/index-c3d4.css", "text/css"},
      {"/assets/mark-3f9a.png", "image/png"},
      {"/index.html", "text/html"},
  };
  // Compared by position, so the table must hold its files in the order listed here, sorted by
  // path.
  ASSERT_EQ(table.files.size(), std::size(expected));
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    const PageFile& file = table.files[i];
    EXPECT_EQ(file.path, expected[i].path);
    EXPECT_EQ(file.content_type, expected[i].type) << file.path;
    // The leading "/" is dropped because joining an absolute path with operator/ would replace
    // dist rather than extend it.
    const std::string original = read_file(dist / file.path.substr(1));
    ASSERT_FALSE(original.empty()) << file.path;
    auto plain = brotli_decompress(file.compressed);
    ASSERT_TRUE(plain) << file.path << ": " << plain.error().display();
    EXPECT_EQ(*plain, original) << file.path;
    // PNG data is already compressed and need not shrink under brotli.
    if (file.content_type != "image/png") {
      EXPECT_LT(file.compressed.size(), original.size()) << file.path;
    }
  }
}

TEST_F(EmbeddedPages, RecordsTheModuleScriptHashForThePolicy) {
  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0], kScriptHash);
}

TEST_F(EmbeddedPages, HtmlResponsesCarryThePolicyWithTheServedScriptsHash) {
  // "/" is found directly, so no debug line is given.
  auto index = serve_page_request(table, "/");
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(index->body, read_file(dist / "index.html"));
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_FALSE(index->debug_line);

  auto script = serve_page_request(table, "/assets/index-a1b2.js");
  ASSERT_TRUE(script) << script.error().display();
  // Only the HTML response carries a policy; it is the base policy extended with a script-src
  // naming the recorded hash.
  EXPECT_FALSE(script->content_security_policy);
  EXPECT_EQ(index->content_security_policy,
            content_security_policy() + "; script-src 'self' " + std::string(kScriptHash));
}

TEST_F(EmbeddedPages, MissingFileGetsTheDocumentAndADebugLine) {
  // An unknown route still gets the document and its policy, plus a debug line naming the path
  // asked for.
  auto served = serve_page_request(table, "/settings/advanced");
  ASSERT_TRUE(served) << served.error().display();
  EXPECT_EQ(served->body, read_file(dist / "index.html"));
  EXPECT_TRUE(served->content_security_policy);
  EXPECT_EQ(served->debug_line, "asset /settings/advanced not found; serving index.html instead");
}

// The tool's exit code; -1 when it could not be run or did not exit.
int run_tool(const fs::path& dist, const fs::path& output) {
  // Standard error is discarded; -1 covers both a failed launch and an end without an exit code.
  auto ran = test::run(
      {.argv = {EMBED_PAGES, dist.string(), output.string()}, .err = test::Stream::null()});
  return ran ? ran->exit.code.value_or(-1) : -1;
}

TEST(EmbedPagesTool, RefusesAFolderItCannotServe) {
  const fs::path root = fs::path(::testing::TempDir()) / "embed_pages_test";
  fs::remove_all(root);
  fs::create_directories(root / "no_index/assets");
  std::ofstream(root / "no_index/assets/app.js") << "export {};\n";
  const fs::path output = root / "pages.cpp";

  EXPECT_NE(run_tool(root / "absent", output), 0);
  EXPECT_NE(run_tool(root / "no_index", output), 0);
  // Checked after both failures and before the good run: a refusal must leave no output file
  // behind.
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(run_tool(PAGES_DIST, output), 0);
  EXPECT_TRUE(read_file(output).contains("const PageTable& embedded_pages()"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tallowmarch::app
