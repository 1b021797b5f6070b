// An idle pass: nothing changed since the last one. Two installs of three
// accounts each, 20 cached markets of 20,000 rows, signed out (no network).
// Reports the whole pass and its steps, the bytes it writes, and as the
// physical reference a plain write of the same bytes with fsync on the same
// disk.
//
// The engine is given its markets through state.json, as after a restart.
// The steps it does not expose are timed through ScanUploads and
// PriceDownloads on an EngineCore of the same data folder, which has read
// every saved-variables file once.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "big_state.hpp"
#include "engine_fixtures.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "plain_files.hpp"
#include "state/state_file.hpp"
#include "sync/engine_core.hpp"
#include "sync/price_downloads.hpp"
#include "sync/scan_uploads.hpp"
#include "sync/syncer.hpp"

namespace tw = tallowmarch;

namespace {

constexpr int64_t kNow = 1'750'000'000;

tw::State cached_markets() {
  return tw::bench::cached_markets(kNow);
}

// The core an engine builds for `data_dir`, here signed out.
tw::sync::EngineCore open_core(const std::filesystem::path& data_dir,
                               std::shared_ptr<tw::platform::CredentialStore> store) {
  tw::State state = tw::State::load(data_dir);
  tw::secrets::SessionKeeper keeper(std::move(store));
  keeper.load(state, data_dir);
  return tw::sync::EngineCore{data_dir,
                              std::move(state),
                              std::move(keeper),
                              tw::Api::create(std::nullopt, std::nullopt, std::nullopt),
                              {},
                              tw::sync::unix_now,
                              {},
                              false,
                              {}};
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "pass_bench: %s\n", text.c_str());
  std::abort();
}

struct World {
  tw::test::GameFixture game;
  std::shared_ptr<tw::test::MemoryStore> store = std::make_shared<tw::test::MemoryStore>();
  std::optional<tw::Syncer> engine;
  std::optional<tw::sync::EngineCore> core;
  std::vector<tw::GameInstall> installs;
  tw::sync::ScanUploads scans;
  tw::sync::PriceDownloads prices;

  World() {
    for (const char* flavor : {"_retail_", "_classic_"}) {
      const auto install = game.make_install(flavor);
      for (int a = 0; a < 3; ++a) {
        game.write_saved_variables(install, fmt::format("ACCOUNT{}", a),
                                   tw::test::export_lua(kNow, "2.4.1", {}));
      }
    }
    if (auto saved = cached_markets().save(game.data_dir()); !saved) {
      fail("state.json: " + saved.error().display());
    }
    engine.emplace(tw::test::make_syncer(game, store));
    // Reads every file and installs the data addon.
    if (engine->run_pass(kNow, true).markets.size() != 20) {
      fail("the engine did not take the markets of state.json");
    }

    core.emplace(open_core(game.data_dir(), store));
    installs = tw::install::discover(game.game_roots(), core->state.settings.paths);
    scans.take_in(*core, installs);
  }
};

World& world() {
  static World w;
  return w;
}

// What this process has passed to write() so far ("wchar" of /proc/self/io).
double written_so_far() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) fail("cannot read /proc/self/io");
  unsigned long long value = 0;
  char name[64];
  while (std::fscanf(f, "%63[^:]: %llu\n", name, &value) == 2) {
    if (std::string_view(name) == "wchar") break;
  }
  std::fclose(f);
  return static_cast<double>(value);
}

void BM_IdlePass(benchmark::State& st) {
  auto& w = world();
  const auto path = tw::state_path(w.game.data_dir());
  const auto before = std::filesystem::last_write_time(path);
  const double written = written_so_far();
  for (auto _ : st) benchmark::DoNotOptimize(w.engine->run_pass(kNow + 60, false));
  // Per pass, the benchmark's own output included; an idle pass writes nothing.
  st.counters["bytes_written"] =
      benchmark::Counter(written_so_far() - written, benchmark::Counter::kAvgIterations);
  st.counters["state_json_rewritten"] = std::filesystem::last_write_time(path) != before;
  st.counters["state_json_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond);

void BM_Step1_Discover(benchmark::State& st) {
  auto& w = world();
  const auto roots = w.game.game_roots();
  for (auto _ : st) {
    benchmark::DoNotOptimize(tw::install::discover(roots, w.core->state.settings.paths));
  }
}
BENCHMARK(BM_Step1_Discover)->Unit(benchmark::kMicrosecond);

void BM_Step2_UnchangedFiles(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) w.scans.take_in(*w.core, w.installs);
}
BENCHMARK(BM_Step2_UnchangedFiles)->Unit(benchmark::kMicrosecond);

void BM_Step6_DataAddonUnchanged(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) w.prices.write_data_addon(*w.core, w.installs, kNow);
}
BENCHMARK(BM_Step6_DataAddonUnchanged)->Unit(benchmark::kMillisecond);

void BM_Step8_Serialize(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(tw::state::to_json(w.core->state));
}
BENCHMARK(BM_Step8_Serialize)->Unit(benchmark::kMillisecond);

// What an idle save spends to tell that nothing changed: the digest of the
// state's summary, in which each price table is its serial.
void BM_Step8_SummaryDigest(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(tw::state::summary_digest(w.core->state));
}
BENCHMARK(BM_Step8_SummaryDigest)->Unit(benchmark::kMillisecond);

void BM_StateJsonParse(benchmark::State& st) {
  auto& w = world();
  const std::string bytes = tw::state::to_json(w.core->state);
  for (auto _ : st) benchmark::DoNotOptimize(tw::state::from_json(bytes));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}
BENCHMARK(BM_StateJsonParse)->Unit(benchmark::kMillisecond);

// What Syncer::create spends on state.json after a restart: the file read
// and turned into the engine's records.
void BM_StateLoad(benchmark::State& st) {
  auto& w = world();
  const auto bytes = std::filesystem::file_size(tw::state_path(w.game.data_dir()));
  for (auto _ : st) {
    tw::State loaded = tw::State::load(w.game.data_dir());
    if (loaded.markets.size() != 20) st.SkipWithError("state.json did not load");
    benchmark::DoNotOptimize(loaded);
  }
  st.counters["state_json_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_StateLoad)->Unit(benchmark::kMillisecond);

// The physical reference for State::load: the same file read whole into a
// fresh string of its size, nothing done with the bytes.
std::string plain_read(const std::filesystem::path& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  text.resize_and_overwrite(bytes, [&](char* out, size_t size) {
    size_t at = 0;
    while (at < size) {
      const ssize_t n = ::read(fd, out + at, size - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    return at;
  });
  ::close(fd);
  if (text.size() != bytes) fail("short read of state.json");
  return text;
}

void BM_Reference_ReadFile(benchmark::State& st) {
  auto& w = world();
  const auto path = tw::state_path(w.game.data_dir());
  const auto bytes = std::filesystem::file_size(path);
  for (auto _ : st) benchmark::DoNotOptimize(plain_read(path, bytes).data());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_Reference_ReadFile)->Unit(benchmark::kMillisecond);

// State::load and the plain read taking turns, so that both meet the same
// machine: "load_over_read" is their ratio over the run (the goal: at most 2).
void BM_StateLoadBesidePlainRead(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  auto& w = world();
  const auto path = tw::state_path(w.game.data_dir());
  const auto bytes = std::filesystem::file_size(path);
  Clock::duration load{}, read{};
  for (auto _ : st) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain_read(path, bytes).data());
    auto t1 = Clock::now();
    {
      tw::State loaded = tw::State::load(w.game.data_dir());
      if (loaded.markets.size() != 20) st.SkipWithError("state.json did not load");
      benchmark::DoNotOptimize(loaded);
    }
    auto t2 = Clock::now();
    read += t1 - t0;
    load += t2 - t1;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() /
           static_cast<double>(st.iterations());
  };
  st.counters["read_ms"] = ms(read);
  st.counters["load_ms"] = ms(load);
  st.counters["load_over_read"] = ms(load) / ms(read);
}
BENCHMARK(BM_StateLoadBesidePlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor for reading: nlohmann-json's parser over the same bytes, its
// events dropped.
void BM_Reference_SaxParse(benchmark::State& st) {
  struct Drop : nlohmann::json_sax<nlohmann::json> {
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  };
  auto& w = world();
  const std::string bytes = tw::state::to_json(w.core->state);
  for (auto _ : st) {
    Drop drop;
    benchmark::DoNotOptimize(nlohmann::json::sax_parse(bytes, &drop));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}
BENCHMARK(BM_Reference_SaxParse)->Unit(benchmark::kMillisecond);

void BM_Step8_Save(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) {
    benchmark::DoNotOptimize(w.core->keeper.save(w.core->state, w.game.data_dir()));
  }
}
BENCHMARK(BM_Step8_Save)->Unit(benchmark::kMillisecond);

void BM_Step9_Status(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(w.engine->status());
}
BENCHMARK(BM_Step9_Status)->Unit(benchmark::kMicrosecond);

// The physical reference: the same number of bytes written to a file on the
// same disk and flushed, no serialisation and no rename.
void BM_Reference_WriteAndFsync(benchmark::State& st) {
  auto& w = world();
  const std::string bytes = tw::state::to_json(w.core->state);
  const auto path = w.game.root() / "plain-copy";
  for (auto _ : st) tw::bench::write_and_fsync(path, bytes);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}
BENCHMARK(BM_Reference_WriteAndFsync)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
