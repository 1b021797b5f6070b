// state.json of a player with many markets, as whole processes to be timed
// and measured side by side (each mode one process, so that every load meets
// fresh memory, as the program's start does):
//
//   state_tool --write DIR    writes DIR/state.json: 20 markets of 20,000
//                             price rows (about 68 MB), as the engine saves it
//   state_tool --load DIR     State::load of DIR, as the engine starts
//   state_tool --walk DIR     the reference: the file read and every value of
//                             it visited with simdjson's On Demand parser
//   state_tool --idle DIR N   N idle passes of an engine on a copy of DIR,
//                             each beside a write and fsync of the same bytes,
//                             taking turns; prints both medians, their ratio,
//                             the bytes the passes wrote and the memory held
//
// Each mode prints what it read, so that no work can be left out unseen.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "big_state.hpp"
#include "engine_fixtures.hpp"
#include "game_fixture.hpp"
#include "memory_store.hpp"
#include "plain_files.hpp"
#include "state/state.hpp"
#include "sync/syncer.hpp"

namespace tw = tallowmarch;
namespace od = simdjson::ondemand;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kNow = 1'750'000'000;

int write_state(const std::filesystem::path& dir) {
  tw::State state = tw::bench::cached_markets(kNow);
  // Signed out, addresses where nothing listens: an idle pass reaches no network.
  state.settings.site_url = state.settings.ingest_url = state.settings.prices_url =
      "http://127.0.0.1:9/";
  if (auto saved = state.save(dir); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().display().c_str());
    return 1;
  }
  return 0;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double file_mib(const std::filesystem::path& dir) {
  return static_cast<double>(std::filesystem::file_size(tw::state_path(dir))) / (1 << 20);
}

int load_state(const std::filesystem::path& dir) {
  const tw::State state = tw::State::load(dir);
  size_t rows = 0;
  for (const auto& [key, m] : state.markets) rows += m.prices->rows.size();
  std::printf("%zu markets, %zu rows; peak %.1f MiB for %.1f MiB of state.json\n",
              state.markets.size(), rows, peak_mib(), file_mib(dir));
  // Ended here, in both modes: what is timed is the reading, not the freeing.
  std::fflush(stdout);
  ::_exit(rows == 400'000 ? 0 : 1);
}

// Every value visited: strings unescaped, numbers parsed, keys unescaped.
bool walk(od::value v, size_t& values) {
  od::json_type type;
  if (v.type().get(type)) return false;
  ++values;
  switch (type) {
    case od::json_type::object:
      for (auto member : v.get_object()) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) || field.unescaped_key().get(key) ||
            !walk(field.value(), values)) {
          return false;
        }
      }
      return true;
    case od::json_type::array:
      for (auto item : v.get_array()) {
        od::value x;
        if (std::move(item).get(x) || !walk(x, values)) return false;
      }
      return true;
    case od::json_type::string: {
      std::string_view s;
      return !v.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      return !v.get_number().get(n);
    }
    case od::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case od::json_type::null:
      return true;
  }
  return false;
}

int walk_state(const std::filesystem::path& dir) {
  simdjson::padded_string bytes;
  if (simdjson::padded_string::load(tw::state_path(dir).string()).get(bytes)) return 1;
  od::parser parser;
  od::document doc;
  od::value root;
  size_t values = 0;
  if (parser.iterate(bytes).get(doc) || doc.get_value().get(root) || !walk(root, values)) return 1;
  std::printf("%zu values; peak %.1f MiB for %.1f MiB of state.json\n", values, peak_mib(),
              file_mib(dir));
  std::fflush(stdout);
  ::_exit(0);
}

double written_so_far() {
  std::ifstream in("/proc/self/io");
  std::string name;
  double value = 0;
  while (in >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int idle_passes(const std::filesystem::path& dir, int passes) {
  tw::test::GameFixture game;
  std::filesystem::create_directories(game.data_dir());
  std::filesystem::copy_file(tw::state_path(dir), tw::state_path(game.data_dir()));
  auto store = std::make_shared<tw::test::MemoryStore>();
  tw::Syncer engine = tw::test::make_syncer(game, store);
  // The first pass after the start, which compares the file with the state.
  if (engine.run_pass(kNow, true).markets.size() != 20) return 1;
  const double engine_mib = resident_mib();
  const std::string bytes = tw::state::to_json(tw::State::load(game.data_dir()));
  const double file = static_cast<double>(bytes.size()) / (1 << 20);
  const auto plain = game.root() / "plain-copy";

  std::vector<double> pass_ms, write_ms;
  double pass_bytes = 0;
  const double before = resident_mib();
  for (int i = 0; i < passes; ++i) {
    const double written = written_so_far();
    auto t0 = Clock::now();
    const auto status = engine.run_pass(kNow + 60 * (i + 1), false);
    auto t1 = Clock::now();
    pass_bytes += written_so_far() - written;
    tw::bench::write_and_fsync(plain, bytes);
    auto t2 = Clock::now();
    if (status.markets.size() != 20) return 1;
    pass_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    write_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double p = median(pass_ms), w = median(write_ms);
  std::printf(
      "idle pass %.3f ms, write+fsync of the same %.1f MiB %.1f ms: %.4fx; the passes wrote %.0f "
      "bytes; the process held %.1f MiB after the first pass (%.2f x the file), and the idle "
      "passes added %.1f MiB\n",
      p, file, w, p / w, pass_bytes, engine_mib, engine_mib / file, resident_mib() - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return write_state(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return load_state(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) return walk_state(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--idle") == 0) {
    return idle_passes(argv[2], std::max(1, std::atoi(argv[3])));
  }
  std::fprintf(stderr, "usage: %s --write DIR | --load DIR | --walk DIR | --idle DIR N\n", argv[0]);
  return 2;
}
