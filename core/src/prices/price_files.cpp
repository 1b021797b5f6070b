#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/record.hpp"
#include "json/stream.hpp"
#include "prices/prices.hpp"

namespace tallowmarch::prices {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool valid_region(std::string_view r) {
  static constexpr std::array<std::string_view, 5> kNamed = {"US", "EU", "KR", "TW", "CN"};
  for (auto named : kNamed) {
    if (r == named) return true;
  }
  // R1 to R999, without leading zeros.
  if (r.size() < 2 || r.size() > 4 || r[0] != 'R' || r[1] == '0') return false;
  for (char c : r.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool valid_realm(std::string_view r) {
  if (r.empty() || r.size() > 32) return false;
  for (char c : r) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

// One or more ASCII digits with a value of at most `limit`.
std::optional<uint64_t> parse_digits(std::string_view s, uint64_t limit) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > limit) return std::nullopt;  // also stops before n*10 can overflow
  }
  return n;
}

// The market text as an error message shows it: quoted, with quotes,
// backslashes and control characters escaped.
std::string escaped_market(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t control = UINT32_MAX;
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < s.size()) {
      // C1 controls U+0080..U+009F, which JSON strings may hold as UTF-8.
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        control = next;
        ++i;
      }
    }
    switch (control) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case UINT32_MAX:
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        out += fmt::format("\\u{{{:x}}}", control);
    }
  }
  out.push_back('"');
  return out;
}

// value, min and qty cells.
std::optional<uint64_t> amount_cell(const json::Value& cell) {
  if (auto* u = std::get_if<uint64_t>(&cell.data)) return *u;
  if (std::holds_alternative<int64_t>(cell.data)) return 0;  // negative
  if (auto* f = std::get_if<json::Float>(&cell.data)) {
    const double r = std::round(f->value);  // halves away from zero
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
  }
  return std::nullopt;
}

std::optional<double> sold_per_day_cell(const json::Value& cell) {
  double d;
  if (auto* u = std::get_if<uint64_t>(&cell.data)) {
    d = static_cast<double>(*u);
  } else if (std::holds_alternative<int64_t>(cell.data)) {
    return std::nullopt;  // negative
  } else if (auto* f = std::get_if<json::Float>(&cell.data)) {
    d = f->value;
  } else {
    return std::nullopt;
  }
  // -0.0 is not below 0 and is kept.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

constexpr auto kMarketEntryJson =
    json::record<MarketEntry>("struct MarketEntry", json::required<&MarketEntry::key>("key"),
                              json::required<&MarketEntry::path>("path"),
                              json::defaulted<&MarketEntry::generated>("generated"));

constexpr auto kMarketListJson = json::record<MarketList>(
    "struct MarketList", json::required<&MarketList::format>("format"),
    json::defaulted<&MarketList::markets>("markets", json::seq_of(kMarketEntryJson)));

}  // namespace

bool valid_market_key(std::string_view key) {
  const size_t first = key.find('-');
  if (first == std::string_view::npos) return false;
  const size_t second = key.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view faction = key.substr(second + 1);
  if (faction != "Alliance" && faction != "Horde" && faction != "Neutral") return false;
  return valid_region(key.substr(0, first)) &&
         valid_realm(key.substr(first + 1, second - first - 1));
}

bool valid_row_key(std::string_view key) {
  const size_t colon = key.find(':');
  std::string_view item = key.substr(0, colon);
  if (item.starts_with('+')) item.remove_prefix(1);
  if (!parse_digits(item, std::numeric_limits<uint32_t>::max())) return false;
  if (colon == std::string_view::npos) return true;

  std::string_view variant = key.substr(colon + 1);
  uint64_t limit = std::numeric_limits<int32_t>::max();
  if (variant.starts_with('-')) {
    limit += 1;
    variant.remove_prefix(1);
  } else if (variant.starts_with('+')) {
    variant.remove_prefix(1);
  }
  return parse_digits(variant, limit).has_value();
}

json::Read<MarketList> read_market_list(std::string_view bytes) {
  return json::read_document(kMarketListJson, bytes);
}

std::vector<std::string> column_names(const json::Value& columns) {
  std::vector<std::string> names;
  if (auto* items = columns.as_array()) {
    for (const auto& item : *items) {
      if (auto* s = item.as_string()) names.push_back(*s);
    }
  }
  return names;
}

namespace {

enum Member { kFormat, kMarket, kColumns, kRows, kGenerated, kOther };

Member member_of(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"format", "market", "columns", "rows",
                                                             "generated"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<Member>(i);
  }
  return kOther;
}

// Keeps one value as a tree.
struct Keep final : json::Reader {
  json::Value kept{nullptr};
  void value(json::Value&& v) override { kept = std::move(v); }
  bool begin(bool) override { return false; }
};

using Positions = std::array<size_t, 5>;

// Positions of "key", "value", "min", "qty" and "soldPerDay" among the string
// entries of `columns`; SIZE_MAX for a name not there.
Positions column_positions(const json::Value& columns) {
  static constexpr std::array<std::string_view, 5> kWanted = {"key", "value", "min", "qty",
                                                              "soldPerDay"};
  Positions pos;
  pos.fill(SIZE_MAX);
  const auto names = column_names(columns);
  for (size_t w = 0; w < kWanted.size(); ++w) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == kWanted[w]) {
        pos[w] = i;
        break;
      }
    }
  }
  return pos;
}

// One row: its cells by place, converted as they come.
class RowReader final : public json::Reader {
 public:
  explicit RowReader(const Positions& pos) : pos_(pos) {}

  // An array long enough to hold a valid key.
  bool kept() const { return array_ && key_ok_ && cells_ > pos_[0]; }
  PriceRow row;

  void value(json::Value&&) override { array_ = false; }
  bool begin(bool object) override {
    row = {};
    cells_ = 0;
    array_ = !object;
    key_ok_ = false;
    return true;
  }
  json::Reader* child() override { return array_ ? &cell_ : nullptr; }
  void child_done() override { ++cells_; }

 private:
  void take(json::Value&& v) {
    if (cells_ == pos_[0]) {
      auto* key = std::get_if<std::string>(&v.data);
      key_ok_ = key && valid_row_key(*key);
      if (key_ok_) row.key = std::move(*key);
    } else if (cells_ == pos_[1]) {
      row.value = amount_cell(v);
    } else if (cells_ == pos_[2]) {
      row.min = amount_cell(v);
    } else if (cells_ == pos_[3]) {
      row.qty = amount_cell(v);
    } else if (cells_ == pos_[4]) {
      row.sold_per_day = sold_per_day_cell(v);
    }
  }

  struct Cell final : json::Reader {
    RowReader& row;
    explicit Cell(RowReader& r) : row(r) {}
    void value(json::Value&& v) override { row.take(std::move(v)); }
    // A container is a cell of no use; its contents are only parsed.
    bool begin(bool) override {
      row.take(json::Value{json::Array{}});
      return true;
    }
  };

  const Positions& pos_;
  Cell cell_{*this};
  size_t cells_ = 0;
  bool array_ = false;
  bool key_ok_ = false;
};

// The top level of a price file. Keeps the members other than the rows, and
// converts the rows of a `rows` member as they come, by the columns known at
// its start; `only` names the one `rows` member to convert (from 1), 0 any.
// Anything but an object has none of the members.
class FileReader final : public json::Reader {
 public:
  // `room`: rows to make room for when converting first.
  FileReader(std::vector<PriceRow>& out, size_t room, size_t only, const Positions& pos)
      : out_(out), room_(room), only_(only), pos_(pos) {}

  std::array<Keep, 5> members;
  size_t rows_members = 0;  // `rows` members seen; a later one replaces an earlier
  bool rows_array = false;  // the last one is an array
  size_t rows = 0;          // values in the last one
  // The `rows` member whose rows `out` holds, and the positions they were
  // read by.
  size_t converted = 0;
  Positions converted_by{};

  void value(json::Value&&) override {}
  bool begin(bool object) override {
    object_ = object;
    return true;
  }
  void key(std::string& k) override { current_ = member_of(k); }
  json::Reader* child() override {
    if (!object_ || current_ == kOther) return nullptr;
    if (current_ != kRows) return &members[current_];
    ++rows_members;
    return &rows_reader_;
  }

 private:
  struct Rows final : json::Reader {
    FileReader& file;
    bool converting = false;
    explicit Rows(FileReader& f) : file(f) {}

    void value(json::Value&&) override {
      file.rows_array = false;
      converting = false;
    }
    bool begin(bool object) override {
      file.rows_array = !object;
      file.rows = 0;
      converting = !object && file.start_rows();
      return true;
    }
    json::Reader* child() override { return converting ? &file.row_ : nullptr; }
    void child_done() override {
      ++file.rows;
      if (converting && file.row_.kept()) file.out_.push_back(std::move(file.row_.row));
    }
  };

  bool start_rows() {
    if (only_) {
      if (rows_members != only_) return false;
    } else {
      pos_ = column_positions(members[kColumns].kept);
      if (pos_[0] == SIZE_MAX) return false;
    }
    if (out_.capacity() == 0) out_.reserve(room_);
    out_.clear();
    converted = rows_members;
    converted_by = pos_;
    return true;
  }

  std::vector<PriceRow>& out_;
  size_t room_;
  size_t only_;
  Positions pos_;
  bool object_ = false;
  Member current_ = kOther;
  Rows rows_reader_{*this};
  RowReader row_{pos_};
};

}  // namespace

Result<MarketPrices> parse_current(std::string_view bytes) {
  // Rows are converted as the parser goes, by the columns given before them;
  // nothing is kept unless the whole document reads. A kept row holds a '['
  // and takes six bytes with its comma, which bounds the table, so that it
  // never grows by copying.
  const size_t room = std::min(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '[')),
                               bytes.size() / 6 + 1);
  std::vector<PriceRow> rows;
  FileReader file(rows, room, 0, {});
  if (auto parsed = json::parse_with(bytes, file); !parsed) {
    return std::unexpected(CoreError::Prices("bad JSON: " + parsed.error()));
  }
  const json::Value& format = file.members[kFormat].kept;
  const json::Value& market = file.members[kMarket].kept;
  const json::Value& generated = file.members[kGenerated].kept;

  const auto* format_number = std::get_if<uint64_t>(&format.data);
  if (!format_number || *format_number != 1) {
    return std::unexpected(CoreError::Prices(
        fmt::format("unsupported current.json format {}", format_number ? *format_number : 0)));
  }

  MarketPrices prices;
  if (auto* s = market.as_string()) prices.key = *s;
  if (!valid_market_key(prices.key)) {
    return std::unexpected(CoreError::Prices("bad market key " + escaped_market(prices.key)));
  }

  const Positions pos = column_positions(file.members[kColumns].kept);
  if (pos[0] == SIZE_MAX) return std::unexpected(CoreError::Prices("no key column"));

  if (file.rows_array) {
    if (file.converted != file.rows_members || file.converted_by != pos) {
      // The columns came after the rows, or changed: read the rows again by
      // the final ones, into a table of their exact count.
      rows = {};
      FileReader again(rows, file.rows, file.rows_members, pos);
      (void)json::parse_with(bytes, again);  // the same bytes parsed once already
    }
    prices.rows = std::move(rows);
    // The table is kept in the cache for long; do not hold room for dropped rows.
    if (prices.rows.size() < prices.rows.capacity() / 2) prices.rows.shrink_to_fit();
  }

  if (auto* u = std::get_if<uint64_t>(&generated.data)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      prices.generated = static_cast<int64_t>(*u);
    }
  } else if (auto* i = std::get_if<int64_t>(&generated.data)) {
    prices.generated = *i;
  }
  return prices;
}

}  // namespace tallowmarch::prices
