#include "json/json.hpp"
#include "json/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tallowmarch::json {

namespace {

// Numbers too large for a double. nlohmann-json ends the parse at the first
// one, though a value under a key no record reads must only be well-formed:
// the parse is run again over a copy with each such number written over by
// a zero, and the number comes to the readers as an infinite Float, which
// every scalar reader refuses.
struct Overflows {
  struct Number {
    size_t ordinal;  // among the document's numbers, from 0
    bool negative;
    bool integer_text;
  };
  std::vector<Number> numbers;  // ascending ordinals
  std::string patched;          // the document with each of them zeroed
};

// The one the parse just ended at.
struct Overflow {
  size_t ordinal = 0;
  size_t end = 0;  // the byte after its text
  std::string text;
};

// More than this many in one document end the reading as the first one
// did: each costs a parse of the whole document.
constexpr size_t kMaxOverflows = 8;

// Turns nlohmann-json's scalar events into values for `Derived::put`, and
// keeps the parser's error message.
template <typename Derived>
class Events {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return self().put(Value{nullptr}); }
  bool boolean(bool b) { return self().put(Value{b}); }
  bool number_integer(number_integer_t i) {
    if (overflowed()) return true;
    if (i >= 0) return self().put(Value{static_cast<uint64_t>(i)});
    return self().put(Value{static_cast<int64_t>(i)});
  }
  bool number_unsigned(number_unsigned_t u) {
    if (overflowed()) return true;
    return self().put(Value{static_cast<uint64_t>(u)});
  }
  bool number_float(number_float_t d, const string_t& text) {
    if (overflowed()) return true;
    const bool integer_text = text.find_first_of(".eE") == std::string::npos;
    return self().put(Value{Float{d, integer_text}});
  }
  bool string(string_t& s) { return self().put(Value{std::move(s)}); }
  bool binary(binary_t&) { return false; }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // out_of_range.406: a number too large for a double.
    if (ex.id == 406) overflow_ = Overflow{numbers_, position, token};
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  std::string error_;
  // The zeroed numbers to give as overflows, when the document has any.
  const Overflows* overflows_ = nullptr;
  // Where the parse ended, when at a number too large for a double.
  std::optional<Overflow> overflow_;

 protected:
  bool too_deep(size_t open) {
    if (open + 1 <= static_cast<std::size_t>(kMaxDepth)) return false;
    error_ = fmt::format("recursion limit exceeded: more than {} nested levels", kMaxDepth);
    return true;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  // Counts the number; true when it is one of the zeroed ones, given here.
  bool overflowed() {
    const size_t ordinal = numbers_++;
    if (!overflows_ || next_ >= overflows_->numbers.size() ||
        overflows_->numbers[next_].ordinal != ordinal) {
      return false;
    }
    const auto& n = overflows_->numbers[next_++];
    const double inf = std::numeric_limits<double>::infinity();
    self().put(Value{Float{n.negative ? -inf : inf, n.integer_text}});
    return true;
  }

  size_t numbers_ = 0;  // number events so far
  size_t next_ = 0;     // the next of overflows_->numbers
};

// Takes the events and keeps nothing: finds where a parse ends.
class Skipper : public Events<Skipper> {
 public:
  bool put(Value) { return true; }
  bool start_object(std::size_t) { return true; }
  bool start_array(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
};

// Builds the value tree from nlohmann-json's events. Children are gathered on
// one scratch stack and moved into a container of exactly their number when
// it closes, so large documents (price files of many MiB) cost no growth
// slack and few allocations.
class Builder : public Events<Builder> {
 public:
  bool start_object(std::size_t) { return open(); }
  bool key(string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() {
    const Frame f = frames_.back();
    frames_.pop_back();
    Object members;
    members.reserve(values_.size() - f.values);
    for (size_t i = f.values, k = f.keys; i < values_.size(); ++i, ++k) {
      members.emplace_back(std::move(keys_[k]), std::move(values_[i]));
    }
    values_.resize(f.values);
    keys_.resize(f.keys);
    return put(Value{std::move(members)});
  }
  bool start_array(std::size_t) { return open(); }
  bool end_array() {
    const Frame f = frames_.back();
    frames_.pop_back();
    Array items(std::make_move_iterator(values_.begin() + static_cast<ptrdiff_t>(f.values)),
                std::make_move_iterator(values_.end()));
    values_.resize(f.values);
    return put(Value{std::move(items)});
  }

  bool put(Value v) {
    if (frames_.empty()) {
      root = std::move(v);
    } else {
      values_.push_back(std::move(v));
    }
    return true;
  }

  Value root;

 private:
  struct Frame {
    size_t values;  // where this container's children start on values_
    size_t keys;    // where its keys start on keys_ (objects)
  };

  bool open() {
    if (too_deep(frames_.size())) return false;
    frames_.push_back({values_.size(), keys_.size()});
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
};

// Hands the events to readers. A container whose reader takes it whole is
// built as a tree by a Builder and given over when it closes; one no reader
// wants is only parsed.
class Streamer : public Events<Streamer> {
 public:
  explicit Streamer(Reader& root) : root_(root) {}

  bool put(Value v) {
    if (capturing_) return tree_.put(std::move(v));
    if (Reader* r = next()) r->value(std::move(v));
    child_done();
    return true;
  }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool key(string_t& k) {
    if (capturing_) return tree_.key(k);
    if (Reader* r = open_.back()) r->key(k);
    return true;
  }
  bool end_object() { return end(true); }
  bool end_array() { return end(false); }

 private:
  Reader* next() {
    if (open_.empty()) return &root_;
    return open_.back() ? open_.back()->child() : nullptr;
  }
  void child_done() {
    if (!open_.empty() && open_.back()) open_.back()->child_done();
  }
  bool start(bool object) {
    if (too_deep(open_.size() + capture_depth_)) return false;
    if (!capturing_) {
      Reader* r = next();
      if (!r || r->begin(object)) {
        open_.push_back(r);
        return true;
      }
      capturing_ = r;
    }
    ++capture_depth_;
    return object ? tree_.start_object(0) : tree_.start_array(0);
  }
  bool end(bool object) {
    if (!capturing_) {
      Reader* r = open_.back();
      open_.pop_back();
      if (r) r->end();
      child_done();
      return true;
    }
    object ? tree_.end_object() : tree_.end_array();
    if (--capture_depth_ == 0) {
      Reader* r = std::exchange(capturing_, nullptr);
      r->value(std::move(tree_.root));
      child_done();
    }
    return true;
  }

  Reader& root_;
  std::vector<Reader*> open_;  // per open container its reader, null when skipped
  Reader* capturing_ = nullptr;
  size_t capture_depth_ = 0;
  Builder tree_;
};

bool sax_run(std::string_view bytes, auto& handler) {
  return nlohmann::json::sax_parse(bytes, &handler, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

// Zeroes `at` in `o.patched`; false when its text is not where the parser
// said, which leaves the document to end at it.
bool zero_number(Overflows& o, const Overflow& at) {
  const size_t size = at.text.size();
  if (size == 0 || at.end < size || at.end > o.patched.size() ||
      std::string_view(o.patched).substr(at.end - size, size) != at.text) {
    return false;
  }
  o.numbers.push_back(
      {at.ordinal, at.text.front() == '-', at.text.find_first_of(".eE") == std::string::npos});
  // The same length keeps every later line and column where it was.
  o.patched.replace(at.end - size, size, "0" + std::string(size - 1, ' '));
  return true;
}

// All the numbers too large for a double that `bytes` holds, the parse
// having ended at `first`; nothing when there are too many, or when one
// cannot be written over.
std::optional<Overflows> find_overflows(std::string_view bytes, const Overflow& first) {
  Overflows o;
  o.patched.assign(bytes);
  std::optional<Overflow> at = first;
  while (at) {
    if (o.numbers.size() >= kMaxOverflows || !zero_number(o, *at)) return std::nullopt;
    Skipper skipper;
    if (sax_run(o.patched, skipper)) break;
    at = std::move(skipper.overflow_);
  }
  return o;
}

// Parses a whole document under the rules of json.hpp, the events going to
// `handler`.
template <typename Handler>
Read<void> run(std::string_view bytes, Handler& handler) {
  // nlohmann-json would skip a byte-order mark; it is not white space here.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("expected value at line 1 column 1 (byte-order mark)"));
  }
  const bool ok =
      sax_run(handler.overflows_ ? std::string_view(handler.overflows_->patched) : bytes, handler);
  if (!ok) {
    if (handler.error_.empty()) handler.error_ = "invalid JSON";
    return std::unexpected(std::move(handler.error_));
  }
  // nlohmann-json takes a NUL byte for the end of the input, so a document
  // that parsed may still have bytes after the value; a NUL cannot stand
  // anywhere inside valid JSON, so the first one is trailing content.
  if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    const size_t line_start = bytes.rfind('\n', nul);
    const size_t line =
        1 + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + nul, '\n'));
    const size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return std::unexpected(fmt::format(
        "parse error at line {}, column {}: trailing characters after the top-level value", line,
        column));
  }
  return {};
}

std::string float_text(const Float& f) {
  if (!std::isfinite(f.value)) return f.value < 0 ? "-inf" : "inf";
  if (f.integer_text) return fmt::format("{:.0f}", f.value);
  std::string text = shortest_double(f.value);
  // 1.0 shows as "1.0", so that it reads as the float it was written as.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Runs `make`'s handler over the document, and once more over it with its
// numbers too large for a double zeroed when the first run ended at one.
template <typename Make>
Read<void> run_all(std::string_view bytes, Make make) {
  auto* handler = make();
  auto ok = run(bytes, *handler);
  if (ok || !handler->overflow_) return ok;
  const auto overflows = find_overflows(bytes, *handler->overflow_);
  if (!overflows) return ok;
  handler = make();
  handler->overflows_ = &*overflows;
  return run(bytes, *handler);
}

Read<Value> parse(std::string_view bytes) {
  std::unique_ptr<Builder> builder;
  auto ok = run_all(bytes, [&] {
    builder = std::make_unique<Builder>();
    return builder.get();
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::move(builder->root);
}

Read<void> parse_with(std::string_view bytes, Reader& root) {
  Streamer streamer(root);
  return run(bytes, streamer);
}

Read<void> parse_with(std::string_view bytes, const std::function<Reader&()>& make_root) {
  std::unique_ptr<Streamer> streamer;
  return run_all(bytes, [&] {
    streamer.reset();
    streamer = std::make_unique<Streamer>(make_root());
    return streamer.get();
  });
}

std::string describe(const Value& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(const Float& f) const {
      return (f.integer_text ? "integer `" : "floating point `") + float_text(f) + "`";
    }
    std::string operator()(const std::string& s) const {
      std::string out = "string ";
      append_escaped(out, s);
      return out;
    }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Visitor{}, v.data);
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

Read<bool> read_bool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.data)) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<std::string> read_string(const Value& v) {
  if (auto* s = v.as_string()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}

namespace {

template <typename T>
Read<T> read_integer(const Value& v, std::string_view type_name) {
  if (auto* u = std::get_if<uint64_t>(&v.data)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *u, type_name));
  }
  if (auto* i = std::get_if<int64_t>(&v.data)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(*i);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", *i, type_name));
  }
  if (auto* f = std::get_if<Float>(&v.data); f && f->integer_text) {
    return std::unexpected(fmt::format("invalid value: integer `{}` out of range, expected {}",
                                       float_text(*f), type_name));
  }
  return std::unexpected(invalid_type(v, type_name));
}

}  // namespace

Read<int64_t> read_i64(const Value& v) {
  return read_integer<int64_t>(v, "i64");
}
Read<uint32_t> read_u32(const Value& v) {
  return read_integer<uint32_t>(v, "u32");
}
Read<uint64_t> read_u64(const Value& v) {
  return read_integer<uint64_t>(v, "u64");
}

Read<double> read_f64(const Value& v) {
  if (auto* u = std::get_if<uint64_t>(&v.data)) return static_cast<double>(*u);
  if (auto* i = std::get_if<int64_t>(&v.data)) return static_cast<double>(*i);
  if (auto* f = std::get_if<Float>(&v.data)) {
    if (std::isfinite(f->value)) return f->value;
    return std::unexpected(std::string("invalid value: number too large, expected f64"));
  }
  return std::unexpected(invalid_type(v, "f64"));
}

Read<void> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}

Read<void> duplicate_field(std::string_view key) {
  return std::unexpected(fmt::format("duplicate field `{}`", key));
}

Read<void> invalid_length(size_t length, std::string_view record, size_t fields) {
  return std::unexpected(
      fmt::format("invalid length {}, expected {} with {} elements", length, record, fields));
}

Read<size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  const std::string* name = v.as_string();
  const Value* payload = nullptr;
  if (!name) {
    auto* members = v.as_object();
    if (!members || members->size() != 1) {
      return std::unexpected(invalid_type(v, "string or map"));
    }
    name = &members->front().first;
    payload = &members->front().second;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      if (payload && !payload->is_null())
        return std::unexpected(invalid_type(*payload, "unit variant"));
      return i;
    }
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *name, list));
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Plain runs are appended whole; only the few bytes that need an escape
  // are handled one by one.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string shortest_double(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  return std::string(buf, end);
}

void PrettyWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * counts_.size(), ' ');
}

void PrettyWriter::before_value() {
  drain_full();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  newline_indent();
}

void PrettyWriter::open(char c) {
  before_value();
  out_.push_back(c);
  counts_.push_back(0);
}

void PrettyWriter::close(char c) {
  const size_t n = counts_.back();
  counts_.pop_back();
  if (n > 0) newline_indent();
  out_.push_back(c);
}

void PrettyWriter::before_key() {
  if (counts_.back()++ > 0) out_.push_back(',');
  newline_indent();
  after_key_ = true;
}

void PrettyWriter::key(std::string_view k) {
  before_key();
  append_escaped(out_, k);
  out_ += ": ";
}

void PrettyWriter::plain_key(std::string_view k) {
  before_key();
  out_.push_back('"');
  out_.append(k);
  out_ += "\": ";
}

void PrettyWriter::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}
void PrettyWriter::integer(int64_t i) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}
void PrettyWriter::unsigned_integer(uint64_t u) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
}
void PrettyWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void PrettyWriter::null() {
  before_value();
  out_ += "null";
}
void PrettyWriter::number(double d) {
  if (!std::isfinite(d)) return null();
  before_value();
  // "-0" would read back as the integer 0 and lose the sign.
  out_ += d == 0 && std::signbit(d) ? "-0.0" : shortest_double(d);
}

}  // namespace tallowmarch::json
