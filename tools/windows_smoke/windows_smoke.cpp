// Calls each library the engine links once, so a broken cross-build of any
// of them shows up as a failing test here under Wine.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zlib.h>
#include <zstd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

TEST(WindowsSmoke, LuaRunsAChunk) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  // string.rep gives "ababab", and #{1,2,3} is 3, which the concatenation turns into text, giving
  // "ababab3". On failure, the error message is at the top of the stack.
  ASSERT_EQ(luaL_dostring(L, "return string.rep('ab', 3) .. #({1, 2, 3})"), 0)
      << lua_tostring(L, -1);
  EXPECT_STREQ(lua_tostring(L, -1), "ababab3");
  lua_close(L);
}

TEST(WindowsSmoke, ZstdRoundTrips) {
  const std::string input(4096, 'x');
  // ZSTD_compressBound sizes the buffer for the worst case, so compressing cannot run out of room.
  std::vector<char> packed(ZSTD_compressBound(input.size()));
  const size_t n = ZSTD_compress(packed.data(), packed.size(), input.data(), input.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // 4096 repeated bytes must shrink, which shows that real compression ran.
  EXPECT_LT(n, input.size());
  std::string output(input.size(), '\0');
  EXPECT_EQ(ZSTD_decompress(output.data(), output.size(), packed.data(), n), input.size());
  EXPECT_EQ(output, input);
}

TEST(WindowsSmoke, SodiumHashesTheKnownVector) {
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_generichash_BYTES> hash{};
  // A null key with length 0 and an empty message gives an unkeyed hash of
  // crypto_generichash_BYTES bytes.
  ASSERT_EQ(crypto_generichash(hash.data(), hash.size(), nullptr, 0, nullptr, 0), 0);
  // Each byte becomes two hex digits, plus one byte for the terminating NUL.
  std::array<char, crypto_generichash_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  // BLAKE2b-256 of the empty input.
  EXPECT_STREQ(hex.data(), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

TEST(WindowsSmoke, CurlUsesSchannel) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->ssl_version, nullptr);
  std::fprintf(stderr, "curl %s, TLS %s\n", info->version, info->ssl_version);
  // ssl_version names the TLS backend the library was built with, and the test requires Schannel.
  EXPECT_NE(std::string_view(info->ssl_version).find("Schannel"), std::string_view::npos);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  // Paired with curl_global_init at the start of the test.
  curl_global_cleanup();
}

TEST(WindowsSmoke, ZlibRoundTrips) {
  const std::string input(1000, 'z');
  std::vector<Bytef> packed(compressBound(input.size()));
  // n goes in as the buffer's capacity, and compress overwrites it with the compressed length that
  // uncompress then reads.
  uLongf n = packed.size();
  ASSERT_EQ(compress(packed.data(), &n, reinterpret_cast<const Bytef*>(input.data()), input.size()),
            Z_OK);
  std::string output(input.size(), '\0');
  uLongf m = output.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(output.data()), &m, packed.data(), n), Z_OK);
  EXPECT_EQ(output, input);
}

TEST(WindowsSmoke, FmtAndSpdlogFormat) {
  // The double nearest to 1.005 lies just below it, so two decimals round it down to 1.00.
  EXPECT_EQ(fmt::format("{:>5}|{:.2f}", 42, 1.005), "   42|1.00");
  auto log = spdlog::stderr_logger_st("smoke");
  log->info("spdlog writes to stderr: {}", 42);
  // Removes the logger from spdlog's registry, so creating another logger named "smoke" does not
  // clash.
  spdlog::drop("smoke");
}

std::expected<int, std::string> half(int n) {
  if (n % 2 != 0) return std::unexpected(fmt::format("{} is odd", n));
  return n / 2;
}

TEST(WindowsSmoke, ThreadsAndExpected) {
  std::expected<int, std::string> a, b;
  // Each thread is joined before the next one starts, so a and b are fully written before the
  // checks read them.
  std::thread([&] { a = half(8); }).join();
  std::thread([&] { b = half(7); }).join();
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b.error(), "7 is odd");
}

TEST(WindowsSmoke, JsonRoundTrips) {
  const auto json = nlohmann::json::parse(R"({"realm": "north", "items": [1, 2, 3]})");
  EXPECT_EQ(json.at("realm"), "north");
  EXPECT_EQ(json.at("items").size(), 3u);
  // Dumping and parsing again must give back an equal value.
  EXPECT_EQ(nlohmann::json::parse(json.dump()), json);
}

}  // namespace
