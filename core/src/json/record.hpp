#pragma once

// Records of the engine's own JSON, each described once: its name, and per
// field the key, the member, whether the field must be present, and how its
// value reads and writes. One description drives the object reader, the
// array reader and the pretty writer:
//
//   struct Entry {
//     std::string key;
//     int64_t at = 0;
//     std::optional<std::string> note;
//   };
//   constexpr auto kEntryJson = json::record<Entry>(
//       "struct Entry", json::required<&Entry::key>("key"), json::defaulted<&Entry::at>("at"),
//       json::when_set<&Entry::note>("note"));
//
// Reading takes an object (by key, unknown keys skipped, a key given twice an
// error, a required key missing an error) or an array of the values in field
// order, which must reach the last required field and may hold no more values
// than there are fields. A missing value leaves its member as it was (the
// default, for a record read whole).
//
// Writing gives every field in order as `"key": value`; a `when_set` field
// only when its optional holds a value.
//
// How a value reads and writes is its codec, an object with
//   Read<T> read(const Value&) const;
//   void write(PrettyWriter&, const T&) const;
// The member's type gives one by default: bool, std::string, int64_t,
// uint32_t, uint64_t, double, and std::optional of these (null when unset).
// `names`, `seq_of`, `map_of`, `nullable` and record descriptions themselves
// are codecs for the rest.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace tallowmarch::json {

// The record readers' errors: "missing field `key`", "duplicate field `key`",
// "invalid length 3, expected struct X with 4 elements".
Read<void> missing_field(std::string_view key);
Read<void> duplicate_field(std::string_view key);
Read<void> invalid_length(size_t length, std::string_view record, size_t fields);

// What a codec reads.
template <typename C>
using codec_value_t =
    typename decltype(std::declval<const C&>().read(std::declval<const Value&>()))::value_type;

// A value read by a function and written by a member of PrettyWriter.
template <auto ReadFn, auto WriteFn>
struct Scalar {
  static auto read(const Value& v) { return ReadFn(v); }
  template <typename T>
  static void write(PrettyWriter& w, const T& value) {
    (w.*WriteFn)(value);
  }
};

// null as an unset optional; anything else through `value`.
template <typename C>
struct Nullable {
  C value;

  Read<std::optional<codec_value_t<C>>> read(const Value& v) const {
    return read_optional(v, [this](const Value& x) { return value.read(x); });
  }
  void write(PrettyWriter& w, const std::optional<codec_value_t<C>>& o) const {
    o ? value.write(w, *o) : w.null();
  }
};

template <typename C>
constexpr Nullable<C> nullable(C value) {
  return {value};
}

// The codec a member of type T gets unless its field names another.
template <typename T>
struct DefaultCodec;
template <>
struct DefaultCodec<bool> : Scalar<read_bool, &PrettyWriter::boolean> {};
template <>
struct DefaultCodec<std::string> : Scalar<read_string, &PrettyWriter::string> {};
template <>
struct DefaultCodec<int64_t> : Scalar<read_i64, &PrettyWriter::integer> {};
template <>
struct DefaultCodec<uint32_t> : Scalar<read_u32, &PrettyWriter::unsigned_integer> {};
template <>
struct DefaultCodec<uint64_t> : Scalar<read_u64, &PrettyWriter::unsigned_integer> {};
template <>
struct DefaultCodec<double> : Scalar<read_f64, &PrettyWriter::number> {};
template <typename T>
struct DefaultCodec<std::optional<T>> : Nullable<DefaultCodec<T>> {};

// A unit enum, written as its name and read by read_unit_variant; `list`
// holds the names in the order of the enumerators, from 0.
template <typename E>
struct Names {
  std::span<const std::string_view> list;

  Read<E> read(const Value& v) const {
    auto i = read_unit_variant(v, list);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
  void write(PrettyWriter& w, E e) const { w.string(list[static_cast<size_t>(e)]); }
};

template <typename E>
constexpr Names<E> names(std::span<const std::string_view> list) {
  return {list};
}

// An array of values, in order.
template <typename C>
struct SeqOf {
  C item;

  Read<std::vector<codec_value_t<C>>> read(const Value& v) const {
    const Array* items = v.as_array();
    if (!items) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<codec_value_t<C>> out;
    out.reserve(items->size());
    for (const Value& x : *items) {
      auto r = item.read(x);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  void write(PrettyWriter& w, const std::vector<codec_value_t<C>>& values) const {
    w.begin_array();
    for (const auto& x : values) item.write(w, x);
    w.end_array();
  }
};

template <typename C>
constexpr SeqOf<C> seq_of(C item) {
  return {item};
}

// An object used as a map from its keys, written in the map's order. A key
// given twice keeps the later value.
template <typename C>
struct MapOf {
  C value;

  Read<std::map<std::string, codec_value_t<C>>> read(const Value& v) const {
    const Object* members = v.as_object();
    if (!members) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, codec_value_t<C>> out;
    for (const auto& [key, x] : *members) {
      auto r = value.read(x);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  }
  void write(PrettyWriter& w, const std::map<std::string, codec_value_t<C>>& values) const {
    w.begin_object();
    for (const auto& [key, x] : values) {
      w.key(key);
      value.write(w, x);
    }
    w.end_object();
  }
};

template <typename C>
constexpr MapOf<C> map_of(C value) {
  return {value};
}

// A value kept as T and read and written as the value of `inner`: T is made
// from that value and gives it back as *t.
template <typename T, typename C>
struct Held {
  C inner;

  Read<T> read(const Value& v) const {
    auto r = inner.read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return T(std::move(*r));
  }
  void write(PrettyWriter& w, const T& t) const { inner.write(w, *t); }
};

template <typename T, typename C>
constexpr Held<T, C> held(C inner) {
  return {inner};
}

// No quote, backslash or control character.
constexpr bool needs_no_escape(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

enum class Presence {
  Required,   // an object must hold it; the array form must reach it
  Defaulted,  // may be missing; always written
  WhenSet,    // an optional that may be missing, written only when set
};

// One field: the member is part of the type, so that reading and writing it
// compile to plain member accesses.
template <auto Member, typename Codec, Presence P>
struct Field {
  static constexpr auto member = Member;
  static constexpr Presence presence = P;
  std::string_view key;
  Codec codec;
  bool plain_key;  // written as it is, without looking for what to escape

  constexpr Field(std::string_view k, Codec c) : key(k), codec(c), plain_key(needs_no_escape(k)) {}
};

template <typename M>
struct MemberOf;
template <typename T, typename C>
struct MemberOf<T C::*> {
  using type = T;
};
template <auto M>
using member_t = typename MemberOf<decltype(M)>::type;

template <auto M, typename C = DefaultCodec<member_t<M>>>
constexpr Field<M, C, Presence::Required> required(std::string_view key, C codec = {}) {
  return {key, codec};
}
template <auto M, typename C = DefaultCodec<member_t<M>>>
constexpr Field<M, C, Presence::Defaulted> defaulted(std::string_view key, C codec = {}) {
  return {key, codec};
}
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <auto M, typename C = DefaultCodec<member_t<M>>>
requires is_optional<member_t<M>>
constexpr Field<M, C, Presence::WhenSet> when_set(std::string_view key, C codec = {}) {
  return {key, codec};
}

// A record's description, and the codec of the record as a value.
template <typename R, typename... F>
struct Record {
  std::string_view name;  // as error messages show it: "struct Entry"
  std::tuple<F...> fields;

  static constexpr size_t kFields = sizeof...(F);
  // One past the last required field.
  static constexpr size_t kArrayMin = [] {
    size_t min = 0, i = 0;
    ((++i, min = F::presence == Presence::Required ? i : min), ...);
    return min;
  }();

  Read<R> read(const Value& v) const {
    R out{};
    if (auto r = read_into(v, out); !r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // Either form, into `out`.
  Read<void> read_into(const Value& v, R& out) const {
    if (const Object* members = v.as_object()) return read_object(*members, out);
    if (const Array* items = v.as_array()) return read_array(*items, out);
    return std::unexpected(invalid_type(v, name));
  }

  Read<void> read_object(const Object& members, R& out) const {
    return read_object(members, out, std::index_sequence_for<F...>{});
  }

  Read<void> read_array(const Array& items, R& out) const {
    if (items.size() < kArrayMin || items.size() > kFields) {
      return invalid_length(items.size(), name, kFields);
    }
    return read_array(items, out, std::index_sequence_for<F...>{});
  }

  void write(PrettyWriter& w, const R& record) const {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, record, f), ...); }, fields);
    w.end_object();
  }

 private:
  template <size_t... I>
  Read<void> read_object(const Object& members, R& out, std::index_sequence<I...>) const {
    std::array<bool, kFields> seen{};
    Read<void> result;
    for (const auto& [key, value] : members) {
      // Only the field of this key, if there is one, reads the value.
      (void)((std::get<I>(fields).key == key &&
              (result = read_member<I>(value, out, seen[I]), true)) ||
             ...);
      if (!result) return result;
    }
    (void)(((F::presence != Presence::Required || seen[I] ||
             (result = missing_field(std::get<I>(fields).key), false)) &&
            ...));
    return result;
  }

  template <size_t... I>
  Read<void> read_array(const Array& items, R& out, std::index_sequence<I...>) const {
    Read<void> result;
    (void)(((I >= items.size() || (result = read_field<I>(items[I], out)).has_value()) && ...));
    return result;
  }

  template <size_t I>
  Read<void> read_member(const Value& value, R& out, bool& seen) const {
    if (seen) return duplicate_field(std::get<I>(fields).key);
    seen = true;
    return read_field<I>(value, out);
  }

  template <size_t I>
  Read<void> read_field(const Value& value, R& out) const {
    using Fd = std::tuple_element_t<I, std::tuple<F...>>;
    auto r = std::get<I>(fields).codec.read(value);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*Fd::member = std::move(*r);
    return {};
  }

  template <typename Fd>
  static void write_field(PrettyWriter& w, const R& record, const Fd& f) {
    const auto& value = record.*Fd::member;
    if constexpr (Fd::presence == Presence::WhenSet) {
      if (!value) return;
    }
    f.plain_key ? w.plain_key(f.key) : w.key(f.key);
    f.codec.write(w, value);
  }
};

template <typename R, typename... F>
constexpr Record<R, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

}  // namespace tallowmarch::json
