#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include "scan/csv.hpp"
#include "scan/scan.hpp"

namespace tallowmarch::scan {

namespace {

constexpr std::string_view kHeader = "key,count,buyout,minBid,timeLeft";

// Decompressed scan text beyond this is not read: the text is cut here.
constexpr std::size_t kMaxCsvBytes = 268'435'456;

using Text = std::expected<std::string, std::string>;

// Length of the Unicode white-space character (White_Space property) encoded
// in UTF-8 at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char t = b(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_space(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  for (bool again = true; again;) {
    again = false;
    // A white-space character is one to three bytes long; none of its bytes
    // but the first can start a character, so at most one length matches.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (space_at(s.substr(s.size() - len)) == len) {
        s.remove_suffix(len);
        again = true;
        break;
      }
    }
  }
  return s;
}

bool base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Why libsodium refused `text`, which it reports only as a failure.
std::string base64_problem(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (base64_symbol(c)) continue;
    if (c != '=') {
      const auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7F ? fmt::format("invalid character '{}' at offset {}", c, i)
                                  : fmt::format("invalid byte 0x{:02X} at offset {}", u, i);
    }
    // "=" may stand only in the last two places, and only "=" may follow it.
    if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) {
      return fmt::format("padding '=' inside the text at offset {}", i);
    }
  }
  if (text.size() % 4 != 0) {
    return fmt::format("length {} is not a multiple of 4 (missing or extra '=' padding)",
                       text.size());
  }
  return "the last symbol has unused bits that are not zero";
}

Text decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // No ignored characters and no end pointer: the whole text must be
  // canonical base64, padding and zero unused bits included.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(base64_problem(text));
  }
  out.resize(len);
  return out;
}

// Raw DEFLATE (no zlib or gzip wrapper), at most kMaxCsvBytes of output.
// Bytes after the end of the stream are not looked at.
Text inflate_raw(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected("the decompressor could not start");
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&zs, &inflateEnd);

  // The buffer grows without being cleared first: inflate writes every byte
  // that is kept.
  std::string out;
  const auto grow = [&out](std::size_t size) {
    // The size is returned from the capture: g++ 12's library hands the
    // operation the new capacity, which may exceed the size asked for.
    out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  };
  grow(std::clamp<std::size_t>(in.size() * 4, 1 << 16, kMaxCsvBytes));
  std::size_t fed = 0, produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (produced == kMaxCsvBytes) break;
      grow(std::min(out.size() * 2, kMaxCsvBytes));
    }
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t chunk = std::min<std::size_t>(in.size() - fed, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // With room for output, no progress means the input is used up.
    if (rc == Z_BUF_ERROR) return std::unexpected("the compressed data ends before its last block");
    if (rc == Z_MEM_ERROR) return std::unexpected("out of memory");
    return std::unexpected(zs.msg ? std::string(zs.msg) : fmt::format("zlib error {}", rc));
  }
  out.resize(produced);
  return out;
}

// An optional "+" (for signed types also "-"), then one or more ASCII digits
// and nothing else, within the type's range.
template <typename T>
std::optional<T> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  } else if (std::is_signed_v<T> && !s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  using U = std::make_unsigned_t<T>;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  const auto magnitude = static_cast<U>(value);
  return static_cast<T>(negative ? static_cast<U>(U{0} - magnitude) : magnitude);
}

std::optional<ScanRow> parse_row(const csv::StringRecord& r) {
  // The header check compares joined text, so a header whose quoted fields
  // hold the commas passes with fewer fields, and so do its records.
  if (r.size() < 5) return std::nullopt;
  ScanRow row;
  const std::string_view key = r[0];
  const std::size_t colon = key.find(':');
  const auto item = parse_number<uint32_t>(key.substr(0, colon));
  if (!item) return std::nullopt;
  row.item = *item;
  if (colon != std::string_view::npos) {
    const auto variant = parse_number<int32_t>(key.substr(colon + 1));
    if (!variant) return std::nullopt;
    row.variant = *variant;
  }
  const auto count = parse_number<uint32_t>(r[1]);
  const auto buyout = parse_number<uint64_t>(r[2]);
  const auto min_bid = parse_number<uint64_t>(r[3]);
  const auto time_left = parse_number<uint8_t>(r[4]);
  if (!count || !buyout || !min_bid || !time_left) return std::nullopt;
  row.count = *count;
  row.buyout = *buyout;
  row.min_bid = *min_bid;
  row.time_left = *time_left;
  return row;
}

}  // namespace

Result<std::vector<ScanRow>> decode_rows(const Scan& scan) {
  const auto fail = [&](std::string message) {
    return std::unexpected(CoreError::Scan(scan.id, std::move(message)));
  };
  std::string inflated;
  std::string_view text;
  if (scan.encoding == "deflate+base64") {
    auto packed = decode_base64(trim_space(scan.data));
    if (!packed) return fail("bad base64: " + packed.error());
    auto plain = inflate_raw(*packed);
    if (!plain) return fail("couldn't decompress: " + plain.error());
    inflated = std::move(*plain);
    text = inflated;
  } else if (scan.encoding == "csv") {
    text = scan.data;
  } else {
    return fail("unknown encoding " + scan.encoding);
  }

  csv::Reader reader(text);
  auto header = reader.header();
  if (!header) return fail(std::move(header.error()));
  if (const std::string joined = header->join(","); joined != kHeader) {
    return fail("unexpected header " + joined);
  }
  std::vector<ScanRow> rows;
  csv::StringRecord record;
  for (std::size_t number = 1;; ++number) {
    auto more = reader.next(record);
    if (!more) return fail(fmt::format("row {}: {}", number, more.error()));
    if (!*more) break;
    auto row = parse_row(record);
    if (!row) return fail(fmt::format("row {}: can't read {}", number, record.debug()));
    rows.push_back(*row);
  }
  return rows;
}

}  // namespace tallowmarch::scan
