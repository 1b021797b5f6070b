// load_export of a saved-variables file of about 30 MB holding ten full scans,
// next to the stock lua5.1 interpreter running the same file and to the Lua
// part alone (compile and run in the sandboxed state, no conversion).

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "savedvars/lua_state.hpp"
#include "savedvars/savedvars.hpp"

using namespace tallowmarch;

namespace {

constexpr int kScans = 10;
constexpr size_t kDataBytes = 3'000'000;

// The layout the game writes: one key per line, tabs, "-- [n]" after array
// elements.
std::string make_file() {
  std::mt19937_64 rng(42);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out =
      "\nTallowmarchExport = {\n\t[\"format\"] = 2,\n\t[\"written\"] = 1700000000,\n"
      "\t[\"addon\"] = \"1.4.2\",\n\t[\"scans\"] = {\n";
  for (int i = 1; i <= kScans; ++i) {
    out += "\t\t{\n";
    out += "\t\t\t[\"id\"] = \"EU-Realm-Horde-" + std::to_string(1700000000 + i) + "\",\n";
    out += "\t\t\t[\"kind\"] = \"full\",\n\t\t\t[\"time\"] = " + std::to_string(1700000000 + i) +
           ",\n";
    out += "\t\t\t[\"auctions\"] = 61234,\n\t\t\t[\"market\"] = \"EU-Realm-Horde\",\n";
    out +=
        "\t\t\t[\"region\"] = \"EU\",\n\t\t\t[\"regionID\"] = 3,\n\t\t\t[\"realm\"] = \"Realm\",\n";
    out += "\t\t\t[\"realmID\"] = 1305,\n\t\t\t[\"faction\"] = \"Horde\",\n";
    out += "\t\t\t[\"version\"] = \"10.2.0\",\n\t\t\t[\"build\"] = 52106,\n";
    out += "\t\t\t[\"interface\"] = 100200,\n\t\t\t[\"encoding\"] = \"deflate+base64\",\n";
    out += "\t\t\t[\"data\"] = \"";
    for (size_t j = 0; j < kDataBytes; ++j) out.push_back(kAlphabet[rng() % 64]);
    out += "\",\n\t\t}, -- [" + std::to_string(i) + "]\n";
  }
  out += "\t},\n}\n";
  return out;
}

struct Input {
  std::string bytes = make_file();
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("savedvars_bench_" + std::to_string(::getpid()) + ".lua");
  Input() { std::ofstream(path, std::ios::binary) << bytes; }
  ~Input() { std::filesystem::remove(path); }
};

const Input& input() {
  static const Input in;
  return in;
}

void BM_LoadExport(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
    auto r = savedvars::load_export(in.bytes);
    if (!r || !*r || (*r)->scans.size() != kScans) {
      state.SkipWithError("load_export failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}

// The same state and memory limit as load_export, without the count hook
// (it runs every 100 instructions) and without conversion and reading: what
// Lua itself costs in process.
void BM_LuaOnly(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
    auto lua = savedvars::lua::State::create(savedvars::kMemoryLimit, nullptr);
    if (!lua->load_text(in.bytes, "=SavedVariables") || !lua->run_loaded()) {
      state.SkipWithError("lua failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}

// The stock interpreter as a separate process (start-up included, about a
// millisecond).
void BM_StockLua51(benchmark::State& state) {
  const auto& in = input();
  const tallowmarch::test::Command lua = {.argv = {"lua5.1", in.path.string()}};
  for (auto _ : state) {
    const auto ran = tallowmarch::test::run(lua);
    if (!ran || !ran->exit.success()) {
      state.SkipWithError("lua5.1 failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}

}  // namespace

// The machine's other load shows in the mean; the minimum of repetitions
// (--benchmark_repetitions) is the steadier figure.
double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_LoadExport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_LuaOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_StockLua51)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", minimum);

BENCHMARK_MAIN();
