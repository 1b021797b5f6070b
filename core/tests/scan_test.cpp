/*
 * Tests that turn scans into rows, order the rows, and encode them as KSF1. A scan holds CSV text,
 * either as it is or compressed as raw DEFLATE and then base64; decode_rows yields its ScanRow
 * values, or an error whose display text each case checks word for word. row_order is checked on
 * pairs in both directions. ksf1_body is checked byte for byte. The output of encode_ksf1 is
 * unpacked by the zstd program and read back by Ksf1Reader, then compared with a stable sort on
 * keys written here apart from the encoder. kHeader is the one piece of state the tests share.
 */
#include "scan/scan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <tuple>

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>
#include <zstd.h>

#include "base64.hpp"
#include "peer_program.hpp"
#include "tempdir.hpp"
#include "util/paths.hpp"
#include "util/uint128.hpp"

using tallowmarch::Scan;
using tallowmarch::ScanRow;
namespace scan = tallowmarch::scan;
using tallowmarch::test::base64;

namespace {

// The only header decode_rows accepts: the Errors cases show that a different order, added spaces,
// other letter case or a missing column are all refused.
const std::string kHeader = "key,count,buyout,minBid,timeLeft\n";

// `window_bits` as deflateInit2 takes them: -15 raw, 15 zlib, 31 gzip.
std::string deflate(std::string_view text, int window_bits = -15) {
  z_stream zs{};
  // Level 6 with memLevel 8; the sign and size of window_bits pick raw, zlib or gzip framing.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives enough room for the whole output, so one Z_FINISH call can finish the
  // stream, which is why it must return Z_STREAM_END.
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized to the bound, so it is cut back to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The id "s1" is what every error message starts with, as "scan s1: ".
Scan make_scan(std::string encoding, std::string data) {
  Scan s;
  s.id = "s1";
  s.encoding = std::move(encoding);
  s.data = std::move(data);
  return s;
}

Scan packed(std::string_view csv) {
  // The "deflate+base64" encoding takes raw DEFLATE, so the default window_bits of -15 is used.
  return make_scan("deflate+base64", base64(deflate(csv)));
}

// The error's display text, or "ok" with the number of rows.
std::string outcome(const Scan& s) {
  auto rows = scan::decode_rows(s);
  return rows ? "ok " + std::to_string(rows->size()) : rows.error().display();
}

TEST(ScanDecode, Rows) {
  struct Case {
    const char* name;
    Scan scan;
    std::vector<ScanRow> rows;
  };
  // A key with no ":" has variant 0, and the remaining fields go to count, buyout, minBid and
  // timeLeft in that order, so "123,1,2,3,4" gives {123, 0, 1, 2, 3, 4}.
  const ScanRow r123{123, 0, 1, 2, 3, 4};
  const std::string body = "123,1,2,3,4\n";
  // "7:1" splits into item 7 and variant 1. Both the key and its variant may carry a sign or
  // leading zeros. White space is allowed around the base64 text but not inside it. The limits
  // are: item and count up to 4294967295, variant over the whole int32 range, buyout and minBid up
  // to UINT64_MAX, timeLeft up to 255.
  const Case cases[] = {
      {"plain csv", make_scan("csv", kHeader + body), {r123}},
      {"packed csv", packed(kHeader + body), {r123}},
      {"header only", make_scan("csv", kHeader), {}},
      {"header only, no line end", make_scan("csv", "key,count,buyout,minBid,timeLeft"), {}},
      {"packed, white space around",
       make_scan("deflate+base64", " \r\n\t" + base64(deflate(kHeader + body)) +
                                       "\n \xc2\xa0\xe3\x80\x80\xe2\x80\xa8"),
       {r123}},
      {"CRLF, CR and LF line ends, blank lines, last line unended",
       make_scan("csv",
                 "key,count,buyout,minBid,timeLeft\r\n1,1,1,1,1\r2,2,2,2,2\n\n\r\n3,3,3,3,3"),
       {{1, 0, 1, 1, 1, 1}, {2, 0, 2, 2, 2, 2}, {3, 0, 3, 3, 3, 3}}},
      {"quoted header and fields",
       make_scan("csv",
                 "\"key\",\"count\",\"buyout\",\"minBid\",\"timeLeft\"\n\"7:1\",\"2\",3,4,\"5\"\n"),
       {{7, 1, 2, 3, 4, 5}}},
      {"keys with signs and variants",
       make_scan("csv", kHeader + "123:-4,1,1,1,1\n+5:+3,1,1,1,1\n0:-0,0,0,0,0\n007,1,1,1,1\n"),
       {{123, -4, 1, 1, 1, 1}, {5, 3, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, {7, 0, 1, 1, 1, 1}}},
      {"type limits",
       make_scan("csv", kHeader + "4294967295:-2147483648,4294967295,18446744073709551615,"
                                  "18446744073709551615,255\n1:2147483647,+1,+2,+3,+4\n"),
       {{4294967295u, INT32_MIN, 4294967295u, UINT64_MAX, UINT64_MAX, 255},
        {1, INT32_MAX, 1, 2, 3, 4}}},
  };
  for (const auto& c : cases) {
    // Names the failing case, since a Scan prints poorly.
    SCOPED_TRACE(c.name);
    auto rows = scan::decode_rows(c.scan);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST(ScanDecode, Errors) {
  const std::string good = kHeader + "1,1,1,1,1\n";
  const auto row_fails = [](std::string row) {
    return make_scan("csv", kHeader + "1,1,1,1,1\n" + row + "\n");
  };
  // Encoding names must match exactly: "CSV", "Deflate+Base64", an empty name and "csv " with a
  // trailing space are all unknown.
  const std::pair<Scan, std::string> cases[] = {
      {make_scan("CSV", good), "scan s1: unknown encoding CSV"},
      {make_scan("Deflate+Base64", good), "scan s1: unknown encoding Deflate+Base64"},
      {make_scan("", good), "scan s1: unknown encoding "},
      {make_scan("csv ", good), "scan s1: unknown encoding csv "},
      // base64
      {make_scan("deflate+base64", "QUJD\nREVG"),
       "scan s1: bad base64: invalid byte 0x0A at offset 4"},
      {make_scan("deflate+base64", "QUI"),
       "scan s1: bad base64: length 3 is not a multiple of 4 (missing or extra '=' padding)"},
      {make_scan("deflate+base64", "QUI=="),
       "scan s1: bad base64: length 5 is not a multiple of 4 (missing or extra '=' padding)"},
      {make_scan("deflate+base64", "QUJ="),
       "scan s1: bad base64: the last symbol has unused bits that are not zero"},
      {make_scan("deflate+base64", "QQ==QUJD"),
       "scan s1: bad base64: padding '=' inside the text at offset 2"},
      {make_scan("deflate+base64", "QU-D"),
       "scan s1: bad base64: invalid character '-' at offset 2"},
      // not raw DEFLATE
      {make_scan("deflate+base64", base64(deflate(good, 15))),
       "scan s1: couldn't decompress: invalid stored block lengths"},
      {make_scan("deflate+base64", base64(deflate(good, 31))),
       "scan s1: couldn't decompress: invalid block type"},
      {make_scan("deflate+base64", base64(deflate(good).substr(0, 10))),
       "scan s1: couldn't decompress: the compressed data ends before its last block"},
      {make_scan("deflate+base64", ""),
       "scan s1: couldn't decompress: the compressed data ends before its last block"},
      // header
      {make_scan("csv", "count,key,buyout,minBid,timeLeft\n"),
       "scan s1: unexpected header count,key,buyout,minBid,timeLeft"},
      {make_scan("csv", "key, count, buyout, minBid, timeLeft\n"),
       "scan s1: unexpected header key, count, buyout, minBid, timeLeft"},
      {make_scan("csv", "Key,Count,Buyout,MinBid,TimeLeft\n"),
       "scan s1: unexpected header Key,Count,Buyout,MinBid,TimeLeft"},
      {make_scan("csv", "key,count,buyout,minBid\n"),
       "scan s1: unexpected header key,count,buyout,minBid"},
      {make_scan("csv", ""), "scan s1: unexpected header "},
      {packed(""), "scan s1: unexpected header "},
      // A header whose quoted fields hold the commas passes the joined-text
      // check with fewer than five fields; its records are as short.
      {make_scan("csv", "\"key,count\",buyout,minBid,timeLeft\n1,1,1,1\n"),
       R"(scan s1: row 1: can't read StringRecord(["1", "1", "1", "1"]))"},
      {make_scan("csv", "\"key,count,buyout,minBid,timeLeft\"\n7\n"),
       R"(scan s1: row 1: can't read StringRecord(["7"]))"},
      {make_scan("csv", "key,co\xff,buyout,minBid,timeLeft\n"),
       "scan s1: line 1: field 2 is not valid UTF-8"},
      // fields that do not parse
      {row_fails("123:,1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["123:", "1", "1", "1", "1"]))"},
      {row_fails(":5,1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord([":5", "1", "1", "1", "1"]))"},
      {row_fails("-5,1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["-5", "1", "1", "1", "1"]))"},
      {row_fails("1:2:3,1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["1:2:3", "1", "1", "1", "1"]))"},
      {row_fails("4294967296,1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["4294967296", "1", "1", "1", "1"]))"},
      {row_fails("1:2147483648,1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["1:2147483648", "1", "1", "1", "1"]))"},
      {row_fails("1,1,1,1,256"),
       R"(scan s1: row 2: can't read StringRecord(["1", "1", "1", "1", "256"]))"},
      {row_fails("1,-1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["1", "-1", "1", "1", "1"]))"},
      {row_fails("1,1, 1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["1", "1", " 1", "1", "1"]))"},
      {row_fails("1,1,1,,1"),
       R"(scan s1: row 2: can't read StringRecord(["1", "1", "1", "", "1"]))"},
      {row_fails("1,+,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["1", "+", "1", "1", "1"]))"},
      {row_fails("1,1,1.5,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["1", "1", "1.5", "1", "1"]))"},
      {row_fails("1,1,18446744073709551616,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["1", "1", "18446744073709551616", "1", "1"]))"},
      {row_fails("\"a\"\"b\\\r\n\",1,1,1,1"),
       R"(scan s1: row 2: can't read StringRecord(["a\"b\\\r\n", "1", "1", "1", "1"]))"},
      // records the reader cannot deliver
      {row_fails("1,1,1,1"),
       "scan s1: row 2: the record on line 3 has 4 fields, but the header has 5"},
      {row_fails("\n1,1,1,1,1,1"),
       "scan s1: row 2: the record on line 4 has 6 fields, but the header has 5"},
      {row_fails("1,1,1,1,1,"),
       "scan s1: row 2: the record on line 3 has 6 fields, but the header has 5"},
      {row_fails("1,1\"2,1,1,1"), "scan s1: row 2: line 3: a quote inside an unquoted field"},
      {row_fails("\"1\"2,1,1,1,1"),
       "scan s1: row 2: line 3: a closing quote is followed by something other than a comma or a "
       "line end"},
      {row_fails("\"1,1,1,1,1"),
       "scan s1: row 2: line 3: a quoted field is not closed before the end of the data"},
      {row_fails("1,1,1,1,\xc3"), "scan s1: row 2: line 3: field 5 is not valid UTF-8"},
  };
  // Prints the scan's data on failure, since Scan has no printer.
  for (const auto& [s, message] : cases) EXPECT_EQ(outcome(s), message) << s.data;
}

// The decompressed text is read only up to 268,435,456 bytes; the record cut
// there is read in its cut form, and what follows (here a record that would
// not parse) is never seen.
TEST(ScanDecode, CutAtLimit) {
  // That is 2^28 bytes.
  constexpr std::size_t kLimit = 268'435'456;
  const std::string head = kHeader + "1,1,1,1,1\n";
  const std::string cut_row = "2,2,2,2,2";  // "25" in full: the cut drops "5"
  const std::string tail = "5\nnot,a,row\n";

  z_stream zs{};
  // Level 1 keeps the compression of roughly 256 MiB of line feeds fast; the result is small
  // either way.
  ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed_text;
  // With Z_NO_FLUSH, deflate has taken all the input once it leaves room in the output. With
  // Z_FINISH, room left over means the stream has ended. So the loop runs until the buffer is not
  // filled.
  auto feed = [&](std::string_view chunk, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(chunk.size());
    char buf[1 << 16];
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      packed_text.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  // Blank lines are no records: filler up to the cut.
  const std::string filler(1 << 20, '\n');
  // head is 33 + 10 = 43 bytes and cut_row is 9, so 268,435,404 line feeds follow the head. That
  // puts the limit exactly after "2,2,2,2,2" and before its "5".
  std::size_t left = kLimit - head.size() - cut_row.size();
  while (left > 0) {
    // Feeds the filler in pieces of at most 1 MiB, so about 256 calls.
    const std::size_t n = std::min(left, filler.size());
    feed(std::string_view(filler).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  feed(cut_row + tail, Z_FINISH);
  deflateEnd(&zs);

  auto rows = scan::decode_rows(make_scan("deflate+base64", base64(packed_text)));
  ASSERT_TRUE(rows) << rows.error().display();
  // The second row keeps timeLeft 2 rather than 25, and "not,a,row" never causes an error.
  EXPECT_EQ(*rows, (std::vector<ScanRow>{{1, 0, 1, 1, 1, 1}, {2, 0, 2, 2, 2, 2}}));
}

TEST(ScanOrder, Pairs) {
  struct Case {
    const char* name;
    ScanRow a, b;
    std::strong_ordering order;
  };
  // Unit price is buyout × 1,000,000 / count, and 0 when count is 0. For example, count 2 with
  // buyout 150 gives 75,000,000, which is below count 1 with buyout 100 at 100,000,000. In the
  // last case 2,000,000 / 3,000,000 and 1,000,000 / 3,000,000 both truncate to 0, so the pair is
  // equal.
  const Case cases[] = {
      {"item first", {1, 9, 9, 9, 9, 9}, {2, 0, 0, 0, 0, 0}, std::strong_ordering::less},
      {"variant is signed", {1, -1, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 1}, std::strong_ordering::less},
      {"unit price before count and buyout",
       {1, 0, 2, 150, 0, 0},
       {1, 0, 1, 100, 0, 0},
       std::strong_ordering::less},
      {"count 0 has unit price 0",
       {1, 0, 0, 999, 9, 9},
       {1, 0, 9, 1, 0, 0},
       std::strong_ordering::less},
      {"unit price does not overflow",  // 2^45 * 1,000,000 wraps in 64 bits
       {1, 0, 1, uint64_t{1} << 44, 0, 0},
       {1, 0, 1, uint64_t{1} << 45, 0, 0},
       std::strong_ordering::less},
      {"equal unit price: count",
       {1, 0, 2, 20, 0, 0},
       {1, 0, 1, 10, 9, 9},
       std::strong_ordering::greater},
      {"then min_bid", {1, 0, 1, 10, 5, 0}, {1, 0, 1, 10, 6, 0}, std::strong_ordering::less},
      {"then time_left", {1, 0, 1, 10, 5, 4}, {1, 0, 1, 10, 5, 3}, std::strong_ordering::greater},
      {"buyout is no key beyond the unit price",
       {1, 0, 3'000'000, 2, 0, 0},
       {1, 0, 3'000'000, 1, 0, 0},
       std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan::row_order(c.a, c.b), c.order) << c.name;
    // 0 <=> order turns less into greater and back again, so the same case also checks the pair
    // reversed.
    EXPECT_EQ(scan::row_order(c.b, c.a), 0 <=> c.order) << c.name;
  }
}

// A KSF1 reader of its own: LEB128 columns as the format lays them out.
struct Ksf1Reader {
  std::string_view in;
  std::size_t pos = 0;

  // Seven bits per byte, low bits first; a high bit that is set means another byte follows.
  uint64_t leb128() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      EXPECT_LT(pos, in.size());
      EXPECT_LT(shift, 64);
      // Returns 0 after a failed expectation, so a malformed body ends the test's checks instead
      // of reading past the input.
      if (pos >= in.size() || shift >= 64) return 0;
      const auto byte = static_cast<uint8_t>(in[pos++]);
      v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) {
        // A last byte of 0 is allowed only when it is the only byte; otherwise the value could
        // have been written shorter.
        EXPECT_TRUE(byte != 0 || shift == 0) << "LEB128 not minimal at " << pos;
        return v;
      }
    }
  }

  std::vector<ScanRow> rows() {
    EXPECT_EQ(in.substr(0, 4), "KSF1");
    pos = 4;
    std::vector<ScanRow> out(leb128());
    uint32_t item = 0;
    // Each item is the previous one plus its delta, starting from 0, with uint32 wraparound.
    for (auto& r : out) r.item = item += static_cast<uint32_t>(leb128());
    for (auto& r : out) {
      const auto z = static_cast<uint32_t>(leb128());
      // Zigzag decoding: 1 gives -1, 4294967294 gives INT32_MAX, and 4294967295 gives INT32_MIN.
      r.variant = static_cast<int32_t>((z >> 1) ^ (0u - (z & 1)));
    }
    for (auto& r : out) r.count = static_cast<uint32_t>(leb128());
    for (auto& r : out) r.buyout = leb128();
    for (auto& r : out) r.min_bid = leb128();
    for (auto& r : out) r.time_left = pos < in.size() ? static_cast<uint8_t>(in[pos++]) : 0;
    // A correct body ends exactly after the time_left column.
    EXPECT_EQ(pos, in.size()) << "bytes after the last column";
    return out;
  }
};

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Holds two hex digits, a space and the terminating NUL.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(ScanKsf1, BodyBytes) {
  // No rows: only the magic and a count of 0.
  EXPECT_EQ(hex(scan::ksf1_body({})), "4B 53 46 31 00");
  // Items 7, 3, 7: deltas 3, 4, 0. Variants -1, INT32_MAX, INT32_MIN zigzag to
  // 1, 4294967294, 4294967295; 300 and 128 show multi-byte LEB128.
  const std::vector<ScanRow> rows = {
      {7, INT32_MAX, 300, 128, 0, 255},
      {3, -1, 1, 0, 1, 0},
      {7, INT32_MIN, 300, 128, 0, 1},
  };
  // The expected bytes show the rows ordered as (3, -1), (7, INT32_MIN), (7, INT32_MAX). Items
  // give deltas 3, 4, 0; counts are 1, 300, 300; buyouts are 0, 128, 128; min bids are 1, 0, 0;
  // time_left bytes are 0, 1, 255.
  EXPECT_EQ(hex(scan::ksf1_body(rows)),
            "4B 53 46 31 03 "
            "03 04 00 "
            "01 FF FF FF FF 0F FE FF FF FF 0F "
            "01 AC 02 AC 02 "
            "00 80 01 80 01 "
            "01 00 00 "
            "00 01 FF");

  // A count of 128 needs two LEB128 bytes. Each all-zero row adds one byte to each of the six
  // columns, for 4 + 2 + 768 = 774 bytes.
  const std::string n128 = scan::ksf1_body(std::vector<ScanRow>(128));
  EXPECT_EQ(hex(n128.substr(4, 2)), "80 01");
  EXPECT_EQ(n128.size(), 4 + 2 + 6 * 128u);
}

// What the test expects the upload order to be, written apart from the
// encoder: a tuple of the keys.
bool expected_less(const ScanRow& a, const ScanRow& b) {
  using u128 = tallowmarch::util::uint128;
  auto key = [](const ScanRow& r) {
    // Done in 128 bits because UINT64_MAX × 1,000,000 would wrap in 64; count 0 gives a unit price
    // of 0.
    const u128 unit = r.count ? static_cast<u128>(r.buyout) * 1000000 / r.count : 0;
    return std::make_tuple(r.item, r.variant, unit, r.count, r.min_bid, r.time_left);
  };
  return key(a) < key(b);
}

std::string zstd_program_decompress(const std::string& frame) {
  tallowmarch::test::TempDir dir;
  tallowmarch::test::write_file(dir / "body.zst", frame);
  // The zstd program, as an independent decoder, decompresses (-d) the frame quietly (-q) into a
  // file it may overwrite (-f).
  const auto run = tallowmarch::test::run_peer(
      "zstd", {"-q", "-d", "-f", "-o", tallowmarch::util::lossy_text(dir / "body"),
               tallowmarch::util::lossy_text(dir / "body.zst")});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  return tallowmarch::test::read_file(dir / "body");
}

TEST(ScanKsf1, UploadBodyReadByTheZstdProgram) {
  // Many rows sharing items and variants so that every sort key and the
  // stable tie-break come into play; the extremes of every column.
  std::mt19937_64 rng(42);
  std::vector<ScanRow> rows;
  // The fixed seed makes the 5000 rows the same on every run.
  for (int i = 0; i < 5000; ++i) {
    ScanRow r;
    // Narrow ranges for item, variant and count force many rows to tie on the leading keys.
    r.item = static_cast<uint32_t>(rng() % 40);
    r.variant = static_cast<int32_t>(rng() % 5) - 2;
    r.count = static_cast<uint32_t>(rng() % 4);
    // A third of the buyouts are full 64-bit values, so their unit-price products go beyond 64
    // bits.
    r.buyout = rng() % 3 == 0 ? rng() : rng() % 1000;
    r.min_bid = rng() % 3;
    r.time_left = static_cast<uint8_t>(rng() % 2);
    rows.push_back(r);
  }
  // These rows push every column to its extremes.
  rows.push_back({UINT32_MAX, INT32_MIN, UINT32_MAX, UINT64_MAX, UINT64_MAX, 255});
  rows.push_back({UINT32_MAX, INT32_MAX, 1, UINT64_MAX, 0, 0});
  rows.push_back({0, 0, 0, 0, 0, 0});
  const std::vector<ScanRow> original = rows;

  std::vector<ScanRow> expected = rows;
  // A stable sort keeps rows that tie on every key in input order; those rows may still differ in
  // buyout, so the encoder's tie-break must match.
  std::stable_sort(expected.begin(), expected.end(), expected_less);

  const std::string body = scan::encode_ksf1(rows);
  EXPECT_EQ(rows, original) << "the caller's rows were changed";
  // The body must be exactly one zstd frame, with nothing after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(body.data(), body.size()), body.size())
      << "not exactly one frame";
  const std::string plain = zstd_program_decompress(body);
  EXPECT_EQ(Ksf1Reader{plain}.rows(), expected);
}

TEST(ScanKsf1, DecodedScanEndToEnd) {
  // Decoding keeps record order; encoding orders by item, variant, unit price.
  const std::string csv = kHeader +
                          "7,1,100,1,0\n"
                          "3:-1,1,5,0,2\n"
                          "7,2,150,0,1\n"
                          "7,0,999,0,3\n";
  auto rows = scan::decode_rows(packed(csv));
  ASSERT_TRUE(rows) << rows.error().display();
  // Item 3 sorts first. All item-7 rows have variant 0 and unit prices of 100,000,000, 75,000,000
  // and 0, so they come out reversed from their input order.
  const std::vector<ScanRow> expected = {
      {3, -1, 1, 5, 0, 2}, {7, 0, 0, 999, 0, 3}, {7, 0, 2, 150, 0, 1}, {7, 0, 1, 100, 1, 0}};
  EXPECT_EQ(Ksf1Reader{zstd_program_decompress(scan::encode_ksf1(*rows))}.rows(), expected);
}

}  // namespace
