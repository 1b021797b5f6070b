#pragma once

// Reads a document into the records of json/record.hpp with simdjson's On
// Demand parser: several times the speed of the event reader on the large
// files the engine reads at start-up (state.json with its price tables),
// and without a value tree.
//
// It only ever says yes when the tree reader would give the very same
// value. Everything it does not take as the tree reader would (a syntax
// error, a record error, a number beyond 64 bits, a form it has no rule
// for) makes it give up; `read_document_fast` then reads the document
// again with read_document, so that every error and its text stays that
// reader's. Values no record asks for are still read through, so that the
// whole document has been checked when it says yes.

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "json/stream.hpp"

namespace tallowmarch::json {

namespace fast {

namespace od = simdjson::ondemand;

// A codec whose value is a JSON string turned into something else: it names
// the turning as `from_text`.
template <typename C>
concept FromText = requires(const C& c, std::string s) {
  c.from_text(std::move(s));
};

// Written without a fraction or an exponent.
inline bool integer_text(std::string_view token) {
  // A loop of its own: find_first_of looks up every byte of a token in the
  // set with a call of its own, a cost beside the token's parse.
  for (const char c : token) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

// A number with a fraction or an exponent. simdjson only checks its syntax:
// the get_double() of the simdjson that Debian 12 ships misreads long
// fractions (0.95000000000000000000 as 0.0276...). The value comes from
// std::from_chars on the token, correctly rounded like the tree reader's
// strtod; a value it cannot give (out of range either way) gives up.
inline bool read_fraction(od::value& v, double& out) {
  std::string_view token = v.raw_json_token();
  double checked;
  if (v.get_double().get(checked)) return false;
  // The raw token runs on over the white space after it.
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  const char* end = token.data() + token.size();
  const auto [at, ec] = std::from_chars(token.data(), end, out);
  return ec == std::errc() && at == end;
}

// A key as written, when it holds no escape; otherwise unescaped (which
// checks its escapes).
inline bool key_text(od::field& field, std::string_view& out) {
  const char* raw = field.key().raw();
  // The key ends at the first quote, unless an escape comes first.
  const char* end = raw;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '"') {
    out = std::string_view(raw, static_cast<size_t>(end - raw));
    return true;
  }
  return !field.unescaped_key().get(out);
}

// The record's keys are a few bytes: compared in line, without a call to
// memcmp for each.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Any well-formed value, read through and dropped.
inline bool skip(od::value v, int depth) {
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object members;
      if (depth > kMaxDepth || v.get_object().get(members)) return false;
      for (auto member : members) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) || !key_text(field, key) ||
            !skip(field.value(), depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::array: {
      od::array items;
      if (depth > kMaxDepth || v.get_array().get(items)) return false;
      for (auto item : items) {
        od::value x;
        if (std::move(item).get(x) || !skip(x, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      return !v.get_string().get(s);
    }
    case od::json_type::number: {
      std::string_view token = v.raw_json_token();
      if (!integer_text(token)) {
        double d;
        return read_fraction(v, d);
      }
      // Integers beyond 64 bits are the tree reader's to judge.
      if (token.starts_with('-')) {
        int64_t i;
        return !v.get_int64().get(i);
      }
      uint64_t u;
      return !v.get_uint64().get(u);
    }
    case od::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      return !v.is_null().get(null) && null;
    }
  }
  return false;
}

// The readers of the codecs that hold others, declared first so that each
// finds the others whatever the order of their definitions.
template <typename C, typename T>
bool read(const Nullable<C>& codec, od::value v, std::optional<T>& out, int depth);
template <typename E>
bool read(const Names<E>& codec, od::value v, E& out, int depth);
template <typename C, typename T>
requires FromText<C>
bool read(const C& codec, od::value v, T& out, int depth);
template <typename C, typename T>
bool read(const SeqOf<C>& codec, od::value v, std::vector<T>& out, int depth);
template <typename C, typename T>
bool read(const MapOf<C>& codec, od::value v, std::map<std::string, T>& out, int depth);
template <typename R, typename... F>
bool read(const Record<R, F...>& rec, od::value v, R& out, int depth);
template <typename T, typename C>
bool read(const Held<T, C>& codec, od::value v, T& out, int depth);

// Nothing but white space after the value.
inline bool at_end(od::document& doc) {
  const char* at = nullptr;
  return doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

// simdjson's integer parsers refuse a token with a fraction or an exponent
// themselves (INCORRECT_TYPE), so the token is not looked at first.
template <typename T>
bool read_integer(od::value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t i;
    if (v.get_int64().get(i)) return false;
    out = static_cast<T>(i);
    return true;
  } else {
    uint64_t u;
    if (v.get_uint64().get(u) || u > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(u);
    return true;
  }
}

inline bool read(const DefaultCodec<bool>&, od::value v, bool& out, int) {
  return !v.get_bool().get(out);
}

inline bool read(const DefaultCodec<std::string>&, od::value v, std::string& out, int) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

inline bool read(const DefaultCodec<int64_t>&, od::value v, int64_t& out, int) {
  return read_integer(v, out);
}
inline bool read(const DefaultCodec<uint32_t>&, od::value v, uint32_t& out, int) {
  return read_integer(v, out);
}
inline bool read(const DefaultCodec<uint64_t>&, od::value v, uint64_t& out, int) {
  return read_integer(v, out);
}

// Any number, as read_f64 takes it: integers converted, "-0" among them.
inline bool read(const DefaultCodec<double>&, od::value v, double& out, int) {
  const std::string_view token = v.raw_json_token();
  if (!integer_text(token)) return read_fraction(v, out);
  if (token.starts_with('-')) {
    int64_t i;
    if (v.get_int64().get(i)) return false;
    out = static_cast<double>(i);
    return true;
  }
  uint64_t u;
  if (v.get_uint64().get(u)) return false;
  out = static_cast<double>(u);
  return true;
}

template <typename C, typename T>
bool read(const Nullable<C>& codec, od::value v, std::optional<T>& out, int depth) {
  bool null = false;
  if (v.is_null().get(null)) return false;
  if (null) {
    out.reset();
    return true;
  }
  return read(codec.value, v, out.emplace(), depth);
}

template <typename E>
bool read(const Names<E>& codec, od::value v, E& out, int depth) {
  std::string_view name;
  if (v.get_string().get(name)) {
    // The one-member object form: a name whose value is null.
    od::object members;
    if (depth > kMaxDepth || v.get_object().get(members)) return false;
    size_t count = 0;
    for (auto member : members) {
      od::field field;
      bool null = false;
      if (std::move(member).get(field) || ++count > 1 || !key_text(field, name) ||
          field.value().is_null().get(null) || !null) {
        return false;
      }
    }
    if (count != 1) return false;
  }
  for (size_t i = 0; i < codec.list.size(); ++i) {
    if (codec.list[i] == name) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

template <typename C, typename T>
requires FromText<C>
bool read(const C& codec, od::value v, T& out, int) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  auto r = codec.from_text(std::string(s));
  if (!r) return false;
  out = std::move(*r);
  return true;
}

template <typename C, typename T>
bool read(const SeqOf<C>& codec, od::value v, std::vector<T>& out, int depth) {
  od::array items;
  if (depth > kMaxDepth || v.get_array().get(items)) return false;
  // The exact count up front, as the tree reader has it: tables of many
  // rows are kept for long, and growing them would copy them several times.
  size_t count = 0;
  if (items.count_elements().get(count)) return false;
  out.clear();
  out.reserve(count);
  for (auto item : items) {
    od::value x;
    if (std::move(item).get(x) || !read(codec.item, x, out.emplace_back(), depth + 1)) return false;
  }
  return true;
}

template <typename C, typename T>
bool read(const MapOf<C>& codec, od::value v, std::map<std::string, T>& out, int depth) {
  od::object members;
  if (depth > kMaxDepth || v.get_object().get(members)) return false;
  out.clear();
  for (auto member : members) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return false;
    // Taken out of the parser's buffer before the value is read into it.
    std::string name(key);
    T item{};
    if (!read(codec.value, field.value(), item, depth + 1)) return false;
    // A key given twice keeps the later value.
    out.insert_or_assign(std::move(name), std::move(item));
  }
  return true;
}

template <typename T, typename C>
bool read(const Held<T, C>& codec, od::value v, T& out, int depth) {
  codec_value_t<C> value{};
  if (!read(codec.inner, v, value, depth)) return false;
  out = T(std::move(value));
  return true;
}

template <typename R, typename... F, size_t... I>
bool read_field(const Record<R, F...>& rec, size_t index, od::value v, R& out, int depth,
                std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I && (ok = read(std::get<I>(rec.fields).codec, v,
                                   out.*std::tuple_element_t<I, std::tuple<F...>>::member, depth),
                         true)) ||
         ...);
  return ok;
}

template <typename R, typename... F>
bool read(const Record<R, F...>& rec, od::value v, R& out, int depth) {
  using Desc = Record<R, F...>;
  constexpr size_t kFields = Desc::kFields;
  constexpr auto kIndex = std::index_sequence_for<F...>{};
  if (depth > kMaxDepth) return false;
  od::json_type type;
  if (v.type().get(type)) return false;
  out = R{};

  if (type == od::json_type::array) {
    od::array items;
    if (v.get_array().get(items)) return false;
    size_t count = 0;
    for (auto item : items) {
      od::value x;
      if (std::move(item).get(x) || count >= kFields ||
          !read_field(rec, count, x, out, depth + 1, kIndex)) {
        return false;
      }
      ++count;
    }
    return count >= Desc::kArrayMin;
  }

  if (type != od::json_type::object) return false;
  od::object members;
  if (v.get_object().get(members)) return false;
  const std::array<std::string_view, kFields> keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kFields>{f.key...}; }, rec.fields);
  std::array<bool, kFields> seen{};
  size_t next = 0;  // files the engine wrote give the fields in order
  for (auto member : members) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || !key_text(field, key)) return false;
    size_t index = kFields;
    for (size_t n = 0; n < kFields; ++n) {
      const size_t i = (next + n) % kFields;
      if (same_key(keys[i], key)) {
        index = i;
        break;
      }
    }
    if (index == kFields) {
      if (!skip(field.value(), depth + 1)) return false;
      continue;
    }
    if (seen[index]) return false;
    seen[index] = true;
    next = index + 1;
    if (!read_field(rec, index, field.value(), out, depth + 1, kIndex)) return false;
  }
  constexpr std::array<bool, kFields> kRequired{(F::presence == Presence::Required)...};
  for (size_t i = 0; i < kFields; ++i) {
    if (kRequired[i] && !seen[i]) return false;
  }
  return true;
}

}  // namespace fast

// Room a string must own beyond its size to be read in place: simdjson
// reads up to this many bytes past the end of its input.
inline constexpr size_t kReadAhead = simdjson::SIMDJSON_PADDING;

// The document read with simdjson alone, or nothing where the tree reader
// may say otherwise. The `capacity` bytes from bytes.data() on must be
// readable; a padded copy is read when that is less than kReadAhead beyond
// the size.
template <typename C>
std::optional<codec_value_t<C>> read_document_simd(const C& codec, std::string_view bytes,
                                                   size_t capacity) {
  // A byte-order mark is no white space here; simdjson would skip it.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  simdjson::padded_string copy;
  simdjson::padded_string_view input(bytes.data(), bytes.size(), capacity);
  if (capacity < bytes.size() + kReadAhead) {
    copy = simdjson::padded_string(bytes.data(), bytes.size());
    input = copy;
  }
  fast::od::parser parser;
  fast::od::document doc;
  fast::od::value root;
  codec_value_t<C> out{};
  if (parser.iterate(input).get(doc) || doc.get_value().get(root) ||
      !fast::read(codec, root, out, 1) || !fast::at_end(doc)) {
    return std::nullopt;
  }
  return out;
}

// As read_document(codec, bytes): the same value, or the same error; valid
// documents are read with read_document_simd.
template <typename C>
Read<codec_value_t<C>> read_document_fast(const C& codec, std::string_view bytes, size_t capacity) {
  if (auto value = read_document_simd(codec, bytes, capacity)) return std::move(*value);
  return read_document(codec, bytes);
}

}  // namespace tallowmarch::json
