#pragma once

// JSON support for the engine's own records.
//
// Reading follows one set of rules for every document the engine reads
// (state.json, markets.json, price files, the site's replies):
//   - only white space (space, tab, LF, CR) around the top-level value, so a
//     byte-order mark or a second value is an error;
//   - at most 127 levels of arrays and objects, the top level counting as the
//     first;
//   - object members keep their order and duplicates, so that record readers
//     can reject a key given twice;
//   - numbers keep whether they were written as integers, and integers beyond
//     64 bits are told apart from numbers with a fraction or an exponent.
// `parse` builds a small value tree from the event (SAX) interface of
// nlohmann-json; json/record.hpp reads typed records from it by name or, in
// the array form, by position, and writes them with PrettyWriter;
// json/stream.hpp reads the same records through `parse_with` as the parser
// goes, without the tree.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallowmarch::json {

inline constexpr int kMaxDepth = 127;

struct Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A number with a fraction or an exponent, or an integer too large for 64
// bits (`integer_text` true). Kept small, since price files hold millions of
// numbers; error messages show the value, not the text as written.
struct Float {
  double value = 0;
  bool integer_text = false;
};

struct Value {
  // Non-negative integers are uint64_t, negative ones int64_t.
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, Float, std::string, Array, Object> data;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
};

// An object member: its key and its value. A struct of its own rather than
// a std::pair, whose instantiation inside Value's own definition clang
// refuses with libstdc++ (the libFuzzer build of the fast reader).
struct Member {
  std::string first;
  Value second;
};

template <typename T>
using Read = std::expected<T, std::string>;

// Parses a whole document under the rules above. The error text is the
// parser's message (with its line and column where it has them).
Read<Value> parse(std::string_view bytes);

// Takes one value's events from parse_with, in document order. A container
// whose reader's begin() returns true comes as its keys and children; one
// whose reader returns false comes whole, as a tree, through value().
class Reader {
 public:
  // A scalar, or a container taken whole.
  virtual void value(Value&& v) = 0;
  // A container opens; `object` tells an object from an array.
  virtual bool begin(bool object) = 0;
  // The key of the object member whose value comes next.
  virtual void key(std::string& k) { (void)k; }
  // The reader of the next child value; null skips it, which is then only
  // checked for syntax.
  virtual Reader* child() { return nullptr; }
  // The child value asked for by the last child() has ended, skipped or not.
  virtual void child_done() {}
  virtual void end() {}

 protected:
  ~Reader() = default;
};

// Parses a whole document under the rules above, handing its value to
// `root` as it goes. The error is the parser's, as parse() gives it; it is
// found over the whole document before returning, whatever the readers made
// of the values.
Read<void> parse_with(std::string_view bytes, Reader& root);
// The same, except that a number too large for a double ends the parse only
// where a reader takes it, as an infinite Float that every scalar reader
// refuses. Such a document is parsed again from its start: `make_root` gives
// a fresh root reader, and the value it reads into, for each parse.
Read<void> parse_with(std::string_view bytes, const std::function<Reader&()>& make_root);

// What a value is, for error messages: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);

// Scalars. Integers must be written without fraction or exponent and lie in
// the type's range.
Read<bool> read_bool(const Value& v);
Read<std::string> read_string(const Value& v);
Read<int64_t> read_i64(const Value& v);
Read<uint32_t> read_u32(const Value& v);
Read<uint64_t> read_u64(const Value& v);
// Any JSON number.
Read<double> read_f64(const Value& v);

// null reads as nothing; anything else through `read`.
template <typename F>
auto read_optional(const Value& v, F read)
    -> Read<std::optional<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A unit enum given by name, or as an object with one member named after the
// variant whose value is null. Returns the index into `names`.
Read<size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);

// Appends `s` as a JSON string: quote and backslash escaped, \b \t \n \f \r,
// other control characters as \u00xx in lower-case hex, everything else as
// itself.
void append_escaped(std::string& out, std::string_view s);

// The shortest decimal text that reads back as the same double.
std::string shortest_double(double d);

// Writes the engine's own JSON files: two spaces per level, one member per
// line, "{}" and "[]" for empty containers, no line feed at the end.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}
  // Hands `out` to `drain` whenever it holds `piece` bytes or more, so that a
  // large document passes through a small buffer; what is left at the end
  // stays in `out`. `drain` empties it.
  PrettyWriter(std::string& out, size_t piece, std::function<void(std::string&)> drain)
      : out_(out), piece_(piece), drain_(std::move(drain)) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  // A key that needs no escape: no quote, backslash or control character.
  void plain_key(std::string_view k);

  void string(std::string_view s);
  void integer(int64_t i);
  void unsigned_integer(uint64_t u);
  void boolean(bool b);
  void null();
  // Shortest round-trip text; null when not finite.
  void number(double d);

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void newline_indent();
  void before_key();

  void drain_full() {
    if (drain_ && out_.size() >= piece_) drain_(out_);
  }

  std::string& out_;
  size_t piece_ = 0;
  std::function<void(std::string&)> drain_;
  std::vector<size_t> counts_;  // members written per open container
  bool after_key_ = false;
};

}  // namespace tallowmarch::json
