// The ingest service's own reading of a KSF1 upload. It is written from the format's
// description alone so that it can catch a fault of the engine's encoder instead of sharing it.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>

#include "fakenet/fakenet.hpp"

namespace tallowmarch::fakenet {
namespace {

// A decompressed body this large is far beyond anything a scan yields; refusing it keeps a
// broken upload from exhausting the test's memory.
constexpr std::size_t kMaxRawBody = std::size_t{1} << 30;

// A cursor over the body. leb checks bounds itself, but byte does not, so its caller must first
// check left().
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }

  // Unsigned LEB128 in its minimal form, no larger than `max`.
  std::expected<std::uint64_t, std::string> leb(std::uint64_t max, const std::string& what) {
    // Example: 300 is the bytes 0xAC 0x02. The first gives group 0x2C and continues, and the
    // second adds 2 shifted by 7 (256), for a total of 300.
    std::uint64_t value = 0;
    const std::size_t start = pos_;
    for (int shift = 0;; shift += 7) {
      if (pos_ >= bytes_.size()) return std::unexpected(at(start) + "truncated " + what);
      const auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
      const std::uint64_t group = byte & 0x7f;
      // At shift 63 only one bit remains, so a last group above 1 would lose bits.
      if (shift == 63 && group > 1) return std::unexpected(at(start) + what + " beyond 64 bits");
      value |= group << shift;
      if ((byte & 0x80) == 0) {
        // A final zero byte after earlier bytes, such as 0x80 0x00 for 0, adds nothing, so it is
        // rejected as non-minimal.
        if (byte == 0 && shift > 0) {
          return std::unexpected(at(start) + "non-minimal LEB128 in " + what);
        }
        break;
      }
      // A tenth byte that still sets the continuation bit would need more than 64 bits.
      if (shift == 63) return std::unexpected(at(start) + what + " beyond 64 bits");
    }
    if (value > max) return std::unexpected(at(start) + what + " out of range");
    return value;
  }

  std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[pos_++]); }

 private:
  std::string at(std::size_t offset) const { return "offset " + std::to_string(offset) + ": "; }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// 128 bits hold buyout times a million without overflow, since the largest 64-bit buyout times
// 1,000,000 is below 2^84.
__extension__ typedef unsigned __int128 Wide;

// The unit price is scaled by a million so that integer division keeps six decimals. For example,
// buyout 10 and count 3 give 3333333. A zero count yields 0 instead of dividing by zero.
Wide unit_price(const Ksf1Row& row) {
  if (row.count == 0) return 0;
  return static_cast<Wide>(row.buyout) * 1'000'000 / row.count;
}

// Rows must be sorted lexicographically by this tuple. Equal neighbours are allowed.
auto order_key(const Ksf1Row& row) {
  return std::make_tuple(row.item, row.variant, unit_price(row), row.count, row.min_bid,
                         row.time_left);
}

}  // namespace

// The layout is the "KSF1" tag, then a LEB128 row count, then five whole columns in turn (item
// deltas, zigzag variants, counts, buyouts, min bids), then one time-left byte per row, with
// nothing after.
std::expected<std::vector<Ksf1Row>, std::string> decode_ksf1_raw(std::string_view bytes) {
  if (bytes.substr(0, 4) != "KSF1") return std::unexpected("no KSF1 tag");
  Reader in(bytes.substr(4));
  auto n = in.leb(kU64, "row count");
  if (!n) return std::unexpected(n.error());
  // Every row takes at least six bytes (five one-byte numbers and the time-left byte).
  if (*n > in.left() / 6) {
    return std::unexpected("row count " + std::to_string(*n) + " exceeds the body");
  }
  std::vector<Ksf1Row> rows(*n);

  // Items are delta-coded from 0 and summed in 64 bits so that passing 32 bits is caught. For
  // example, deltas 5, 0, 3 give items 5, 5, 8.
  std::uint64_t item = 0;
  for (auto& row : rows) {
    auto delta = in.leb(kU32, "item delta");
    if (!delta) return std::unexpected(delta.error());
    item += *delta;
    if (item > kU32) return std::unexpected("item beyond 32 bits");
    row.item = static_cast<std::uint32_t>(item);
  }
  for (auto& row : rows) {
    auto zigzag = in.leb(kU32, "variant");
    if (!zigzag) return std::unexpected(zigzag.error());
    const auto z = static_cast<std::uint32_t>(*zigzag);
    // Zigzag decoding maps 0, 1, 2, 3 to 0, -1, 1, -2. For z = 3: z >> 1 is 1, ~(1) + 1 is all
    // ones, and 1 XOR all ones is -2.
    row.variant = static_cast<std::int32_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  for (auto& row : rows) {
    auto count = in.leb(kU32, "count");
    if (!count) return std::unexpected(count.error());
    row.count = static_cast<std::uint32_t>(*count);
  }
  for (auto& row : rows) {
    auto buyout = in.leb(kU64, "buyout");
    if (!buyout) return std::unexpected(buyout.error());
    row.buyout = *buyout;
  }
  for (auto& row : rows) {
    auto min_bid = in.leb(kU64, "min bid");
    if (!min_bid) return std::unexpected(min_bid.error());
    row.min_bid = *min_bid;
  }
  // Checked once here because byte() reads without a bounds check.
  if (in.left() < rows.size()) return std::unexpected("truncated time-left column");
  for (auto& row : rows) row.time_left = in.byte();
  if (in.left() != 0) {
    return std::unexpected(std::to_string(in.left()) + " bytes after the last column");
  }

  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (order_key(rows[i]) < order_key(rows[i - 1])) {
      return std::unexpected("rows out of order at row " + std::to_string(i));
    }
  }
  return rows;
}

// The body must be exactly one zstd frame. Trailing data, or more than one frame, is refused
// before any decompression.
std::expected<std::vector<Ksf1Row>, std::string> decode_ksf1(std::string_view compressed) {
  const std::size_t frame = ZSTD_findFrameCompressedSize(compressed.data(), compressed.size());
  if (ZSTD_isError(frame)) {
    return std::unexpected(std::string("not a zstd frame: ") + ZSTD_getErrorName(frame));
  }
  if (frame != compressed.size()) return std::unexpected("data after the zstd frame");

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string raw;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::size_t ret = 1;
  // ZSTD_decompressStream returns 0 only when the frame is complete. So the loop runs until both
  // the input is consumed and the frame is finished.
  while (input.pos < input.size || ret != 0) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(ret)) {
      return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(ret));
    }
    raw.append(chunk.data(), output.pos);
    // The limit is checked after each chunk, so raw can exceed it by at most one chunk before the
    // refusal.
    if (raw.size() > kMaxRawBody) return std::unexpected("decompressed body too large");
    // No output, no input left and an unfinished frame means the frame is cut short. Without this
    // check the loop would never end.
    if (output.pos == 0 && input.pos == input.size && ret != 0) {
      return std::unexpected("truncated zstd frame");
    }
  }
  return decode_ksf1_raw(raw);
}

std::string etag_for(std::string_view bytes) {
  // FNV-1a: stable across runs and platforms, which a test comparing ETags relies on.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // FNV-1a over every byte. The tag is the quoted 16-digit hex hash, a dash, and the length in
  // hex; a 3-byte body, for example, ends in -3".
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char text[32];
  std::snprintf(text, sizeof text, "\"%016llx-%zx\"", static_cast<unsigned long long>(hash),
                bytes.size());
  return text;
}

}  // namespace tallowmarch::fakenet
