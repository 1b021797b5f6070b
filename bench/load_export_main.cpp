// load_export of one saved-variables file, as a whole process, to be timed and
// measured against the stock lua5.1 interpreter running the same file.
//
//   load_export_tool FILE            loads FILE, prints the number of scans
//   load_export_tool --write FILE    writes ten full scans of 200,000 auction
//                                    lines each (deflate+base64), about 28 MB

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game_fixture.hpp"
#include "savedvars/savedvars.hpp"

using namespace tallowmarch;

namespace {

constexpr int kScans = 10;
constexpr int kRows = 200'000;

int write_file(const char* path) {
  std::mt19937_64 rng(42);
  std::vector<test::ScanSpec> scans;
  for (int i = 1; i <= kScans; ++i) {
    std::vector<test::AuctionLine> lines(kRows);
    for (auto& line : lines) {
      const uint64_t item = rng() % 200'000;
      line.key = rng() % 4 == 0 ? fmt::format("{}:{}", item, rng() % 50) : fmt::format("{}", item);
      line.count = static_cast<uint32_t>(1 + rng() % 200);
      line.buyout = (rng() % 40'000) * 1'000;
      line.min_bid = rng() % 2 == 0 ? line.buyout : 0;
      line.time_left = static_cast<unsigned>(rng() % 4);
    }
    test::ScanSpec spec;
    spec.id = fmt::format("EU-Kazzak-Horde-{}", 1'700'000'000 + i);
    spec.time = 1'700'000'000 + i;
    spec.auctions = kRows;
    spec.encoding = "deflate+base64";
    spec.data = test::deflate_base64(test::scan_csv(lines));
    scans.push_back(std::move(spec));
  }
  std::ofstream(path, std::ios::binary) << test::export_lua(1'700'000'000, "1.4.2", scans);
  return 0;
}

int load_file(const char* path) {
  // As the sync pass reads a saved-variables file: in pieces, as Lua compiles it.
  auto loaded = savedvars::load_export_file(path);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
    return 1;
  }
  std::printf("%zu scans\n", *loaded ? (*loaded)->scans.size() : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return write_file(argv[2]);
  if (argc == 2) return load_file(argv[1]);
  std::fprintf(stderr, "usage: %s FILE | --write FILE\n", argv[0]);
  return 2;
}
