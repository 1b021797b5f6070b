// Price file reading and Data.lua rendering at their largest sizes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "price_fixtures.hpp"
#include "prices/data_addon.hpp"
#include "prices/prices.hpp"
#include "tempdir.hpp"

using namespace tallowmarch;

namespace {

// The process's peak resident size so far, in KiB.
long peak_rss_kib() {
  // Reads VmHWM, the kernel's high-water mark of resident memory. It returns 0 when
  // /proc/self/status cannot be opened. If several lines matched, the last one would win.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// A current.json of about `target` bytes, its rows shaped like the service's.
std::string price_file(size_t target, size_t* rows_out) {
  // The fixed seed gives byte-identical files on every run.
  std::mt19937_64 rng(7);
  std::string out = R"({"format": 1, "market": "US-Area52-Horde", "generated": 1700000000,)"
                    R"( "columns": ["key", "value", "min", "qty", "soldPerDay"], "rows": [)";
  out.reserve(target + 256);
  size_t rows = 0;
  // The loop stops at the first row that reaches `target`, so the file overshoots by at most one
  // row. The reserve leaves room for that row and the closing "]}".
  while (out.size() < target) {
    if (rows) out += ",\n";
    const uint64_t item = 1000 + rng() % 250000;
    const uint64_t value = rng() % 50000000;
    // One key in four gets a ":n" suffix, with n in -100..99.
    const std::string key = rng() % 4 == 0
                                ? fmt::format("{}:{}", item, static_cast<int>(rng() % 200) - 100)
                                : fmt::format("{}", item);
    fmt::format_to(std::back_inserter(out), R"(["{}",{},{},{},{}])", key, value, value / 2 + 1,
                   rng() % 5000, static_cast<double>(rng() % 100000) / 100);
    ++rows;
  }
  out += "]}";
  *rows_out = rows;
  return out;
}

const std::string& big_price_file(size_t* rows) {
  // Both statics are built once, on the first call, and shared by the two 64 MiB benchmarks.
  // `count` is filled in while `file` is initialised. 64 << 20 is 67,108,864 bytes.
  static size_t count = 0;
  static const std::string file = price_file(64 << 20, &count);
  *rows = count;
  return file;
}

void BM_ParseCurrent64MiB(benchmark::State& state) {
  size_t rows = 0;
  const std::string& file = big_price_file(&rows);
  // VmHWM never falls, so the growth counter only shows memory above the highest peak reached so
  // far, including any peak left by an earlier benchmark.
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto prices = prices::parse_current(file);
    // The row count must match what the generator wrote, so a parse that silently drops rows also
    // fails.
    if (!prices || prices->rows.size() != rows) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(prices);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["MiB"] = static_cast<double>(file.size()) / (1 << 20);
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
// A fixed three iterations keeps the run short.
BENCHMARK(BM_ParseCurrent64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The JSON tree alone, to show what share of the time and memory it takes.
void BM_JsonTree64MiB(benchmark::State& state) {
  size_t rows = 0;
  const std::string& file = big_price_file(&rows);
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto v = json::parse(file);
    benchmark::DoNotOptimize(v);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_JsonTree64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20 markets of 20,000 rows gives 400,000 rows. Keys run 1000, 1007, 1014 and so on, and seed 11
// keeps them stable.
std::vector<MarketPrices> cached_markets() {
  std::mt19937_64 rng(11);
  std::vector<MarketPrices> markets;
  for (int m = 0; m < 20; ++m) {
    MarketPrices p{fmt::format("US-Realm{}-Horde", m), 1700000000 + m, {}};
    for (int r = 0; r < 20000; ++r) {
      const uint64_t value = rng() % 50000000;
      p.rows.push_back({fmt::format("{}", 1000 + r * 7), value, value / 2, rng() % 5000,
                        static_cast<double>(rng() % 100000) / 100});
    }
    markets.push_back(std::move(p));
  }
  return markets;
}

void BM_RenderDataLua(benchmark::State& state) {
  const auto markets = cached_markets();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = prices::render_data_lua(1700000019, markets);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderDataLua)->Unit(benchmark::kMillisecond);

// An idle pass's share: both files compared, nothing written.
void BM_InstallUnchanged(benchmark::State& state) {
  const std::string text = prices::render_data_lua(1700000019, cached_markets());
  test::TempDir scratch;
  // The first install fills the scratch folder, so every timed call finds identical content and
  // must report Unchanged.
  if (!prices::install_data_addon(scratch.path(), text)) state.SkipWithError("install failed");
  for (auto _ : state) {
    auto r = prices::install_data_addon(scratch.path(), text);
    if (!r || *r != DataAddonChange::Unchanged) state.SkipWithError("not unchanged");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_InstallUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses the usual --benchmark_* flags.
BENCHMARK_MAIN();
