/*
 * Turns scan rows into the compressed upload buffer. Each row's unit price is worked out once, and
 * the rows are sorted stably by item, variant, unit price, count, min_bid and time_left. They are
 * then written as the tag "KSF1", a row count, and one column per field: item deltas, zigzagged
 * variants, counts, buyouts, min bids and one raw time_left byte each. The column fields are
 * LEB128 varints. The whole buffer becomes one zstd frame, and a compression failure aborts the
 * process. row_order exposes the same comparison to other code.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <zstd.h>

#include "scan/scan.hpp"
#include "util/uint128.hpp"

namespace tallowmarch::scan {

namespace {

using util::uint128;

constexpr int kZstdLevel = 12;

// buyout * 1,000,000 / count, rounded down; 128 bits wide so that it cannot
// overflow.
uint128 unit_price(const ScanRow& r) {
  // The multiply is widened first because buyout times 1,000,000 can exceed 64 bits. For example,
  // buyout 250 and count 3 give 250,000,000 / 3 = 83,333,333. A zero-count row and a zero-buyout
  // row both get 0, so they sort first within their item and variant.
  return r.count == 0 ? 0 : static_cast<uint128>(r.buyout) * 1'000'000u / r.count;
}

std::strong_ordering compare(const ScanRow& a, uint128 unit_a, const ScanRow& b, uint128 unit_b) {
  if (auto c = a.item <=> b.item; c != 0) return c;
  if (auto c = a.variant <=> b.variant; c != 0) return c;
  // Equal unit prices fall through to count, then min_bid, then time_left.
  if (unit_a != unit_b)
    return unit_a < unit_b ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = a.count <=> b.count; c != 0) return c;
  if (auto c = a.min_bid <=> b.min_bid; c != 0) return c;
  return a.time_left <=> b.time_left;
}

// Writes the seven low bits first, with the high bit set on every byte except the last. For
// example, 300 becomes 0xAC 0x02, and 0 becomes the single byte 0x00.
void put_leb128(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Maps small magnitudes of either sign to small codes so their varints stay short: 0→0, −1→1, 1→2,
// −2→3.
uint32_t zigzag(int32_t v) {
  // v >> 31 is all ones for a negative v and zero otherwise, so the XOR flips the shifted bits
  // only for negatives.
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

[[noreturn]] void broken_invariant(const char* what, const char* detail) {
  std::fputs(fmt::format("{}: {}\n", what, detail).c_str(), stderr);
  std::abort();
}

}  // namespace

std::strong_ordering row_order(const ScanRow& a, const ScanRow& b) {
  // Works out both unit prices on every call, unlike the sort in ksf1_body.
  return compare(a, unit_price(a), b, unit_price(b));
}

std::string ksf1_body(const std::vector<ScanRow>& rows) {
  // The unit price is worked out once per row rather than at every
  // comparison (it costs a 128-bit division), and the rows are sorted by value
  // so that comparisons read neighbouring memory.
  struct Keyed {
    uint128 unit;
    ScanRow row;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(rows.size());
  for (const auto& r : rows) sorted.push_back({unit_price(r), r});
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    return compare(a.row, a.unit, b.row, b.unit) < 0;
  });

  std::string out;
  // Only a capacity hint, about twelve bytes per row plus the header; the string grows past it if
  // needed.
  out.reserve(12 * rows.size() + 16);
  out.append("KSF1");
  put_leb128(out, rows.size());
  uint32_t previous_item = 0;
  for (const auto& k : sorted) {
    // Rows are sorted by item, so every delta is zero or positive, and the first one is the item
    // itself. For example, items 7, 7, 12 are written as 7, 0, 5.
    put_leb128(out, static_cast<uint32_t>(k.row.item - previous_item));
    previous_item = k.row.item;
  }
  for (const auto& k : sorted) put_leb128(out, zigzag(k.row.variant));
  for (const auto& k : sorted) put_leb128(out, k.row.count);
  for (const auto& k : sorted) put_leb128(out, k.row.buyout);
  for (const auto& k : sorted) put_leb128(out, k.row.min_bid);
  // time_left takes exactly one byte per row, with no varint.
  for (const auto& k : sorted) out.push_back(static_cast<char>(k.row.time_left));
  return out;
}

std::string encode_ksf1(const std::vector<ScanRow>& rows) {
  const std::string body = ksf1_body(rows);
  // ZSTD_compressBound is the worst-case output size, so a single compress call always has room;
  // the buffer is then cut to the n bytes actually written.
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), kZstdLevel);
  if (ZSTD_isError(n)) {
    // A failure here is treated as a broken invariant and aborts instead of returning an error.
    broken_invariant("zstd compression of an in-memory buffer", ZSTD_getErrorName(n));
  }
  out.resize(n);
  return out;
}

}  // namespace tallowmarch::scan
