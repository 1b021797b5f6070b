// The scan codec on a 200,000-row scan, next to what zstd alone costs on the
// same KSF1 buffer: the `zstd -12` program and the library call.
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>
#include <zstd.h>

#include "child_process.hpp"
#include "scan/scan.hpp"
#include "tempdir.hpp"

namespace {

using tallowmarch::Scan;
namespace scan = tallowmarch::scan;

constexpr int kRows = 200'000;

// Auction lines shaped like a full scan: many items, a few variants, stacks
// of 1 to 200, prices up to a few hundred thousand gold in copper.
std::string make_csv() {
  std::mt19937_64 rng(7);
  std::string csv = "key,count,buyout,minBid,timeLeft\n";
  for (int i = 0; i < kRows; ++i) {
    const uint64_t item = 1 + rng() % 220'000;
    const uint64_t count = rng() % 4 ? 1 + rng() % 20 : 1 + rng() % 200;
    const uint64_t buyout = (1 + rng() % 5'000'000) * count;
    const uint64_t min_bid = buyout - buyout / 10;
    if (rng() % 8 == 0) {
      csv += fmt::format("{}:{},{},{},{},{}\n", item, int(rng() % 30) - 3, count, buyout, min_bid,
                         rng() % 4);
    } else {
      csv += fmt::format("{},{},{},{},{}\n", item, count, buyout, min_bid, rng() % 4);
    }
  }
  return csv;
}

std::string deflate_base64(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_out = static_cast<uInt>(packed.size());
  deflate(&zs, Z_FINISH);
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  std::string out(sodium_base64_encoded_len(packed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(packed.data()),
                    packed.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

const Scan& input(bool packed) {
  static const std::string csv = make_csv();
  static const Scan plain = [] {
    Scan s;
    s.id = "bench";
    s.encoding = "csv";
    s.data = csv;
    return s;
  }();
  static const Scan compressed = [] {
    Scan s = plain;
    s.encoding = "deflate+base64";
    s.data = deflate_base64(csv);
    return s;
  }();
  return packed ? compressed : plain;
}

const std::string& ksf1_buffer() {
  static const std::string body = scan::ksf1_body(*scan::decode_rows(input(false)));
  return body;
}

void label(benchmark::State& state, bool packed) {
  state.SetLabel(packed ? "deflate+base64" : "csv");
  state.counters["rows"] = kRows;
}

// What the sync pass does with a due scan.
void BM_DecodeAndEncode(benchmark::State& state) {
  const Scan& s = input(state.range(0));
  for (auto _ : state) {
    auto rows = scan::decode_rows(s);
    if (!rows) state.SkipWithError(rows.error().display().c_str());
    benchmark::DoNotOptimize(scan::encode_ksf1(*rows));
  }
  label(state, state.range(0));
}
BENCHMARK(BM_DecodeAndEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State& state) {
  const Scan& s = input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(scan::decode_rows(s));
  label(state, state.range(0));
}
BENCHMARK(BM_DecodeOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Sorting and writing the columns, without compression.
void BM_Ksf1BodyOnly(benchmark::State& state) {
  const auto rows = *scan::decode_rows(input(false));
  for (auto _ : state) benchmark::DoNotOptimize(scan::ksf1_body(rows));
}
BENCHMARK(BM_Ksf1BodyOnly)->Unit(benchmark::kMillisecond);

// The physical reference: the zstd program compressing the same buffer at
// level 12 (process start and file access included, hence real time).
void BM_ZstdProgramLevel12(benchmark::State& state) {
  tallowmarch::test::TempDir dir;
  tallowmarch::test::write_file(dir / "body.ksf1", ksf1_buffer());
  const tallowmarch::test::Command zstd = {.argv = {"zstd", "-12", "-q", "-f", "-o",
                                                    (dir / "body.zst").string(),
                                                    (dir / "body.ksf1").string()}};
  for (auto _ : state) {
    const auto ran = tallowmarch::test::run(zstd);
    if (!ran || !ran->exit.success()) state.SkipWithError("zstd failed");
  }
  state.counters["ksf1_bytes"] = static_cast<double>(ksf1_buffer().size());
}
BENCHMARK(BM_ZstdProgramLevel12)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same compression through the library, in this process.
void BM_ZstdLibraryLevel12(benchmark::State& state) {
  const std::string& body = ksf1_buffer();
  std::string out(ZSTD_compressBound(body.size()), '\0');
  std::size_t n = 0;
  for (auto _ : state) {
    n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 12);
    benchmark::DoNotOptimize(n);
  }
  state.counters["zstd_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_ZstdLibraryLevel12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
