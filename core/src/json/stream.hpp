#pragma once

// Reads a document straight into the records of json/record.hpp, without
// building its value tree: records, seq_of and map_of take their containers
// event by event, every other codec gets its value as a (small) tree. The
// result and every error text are those of parse() followed by the codec's
// read(), and so is which error wins: a syntax error anywhere in the
// document before any record error, and within a record the same order as
// the tree reader (the array form's length before its values' errors).

#include <array>
#include <cstddef>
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

namespace tallowmarch::json {

namespace stream {

// A reader of one value into a target, keeping the first error it met.
class Base : public Reader {
 public:
  std::optional<std::string> error;

 protected:
  ~Base() = default;
  void fail(std::string e) { error = std::move(e); }
};

template <typename T>
class Into : public Base {
 public:
  void bind(T* target) {
    target_ = target;
    error.reset();
  }

 protected:
  ~Into() = default;
  // The tree reader's answer for a value taken whole.
  template <typename C>
  void read_whole(const C& codec, const Value& v) {
    auto r = codec.read(v);
    if (r) {
      *target_ = std::move(*r);
    } else {
      fail(std::move(r.error()));
    }
  }

  T* target_ = nullptr;
};

// Any codec, by its read() of the value as a tree.
template <typename C, typename T>
class Whole final : public Into<T> {
 public:
  explicit Whole(const C& codec) : codec_(codec) {}

  void value(Value&& v) override {
    if constexpr (std::is_same_v<C, DefaultCodec<std::string>>) {
      if (auto* s = std::get_if<std::string>(&v.data)) {
        *this->target_ = std::move(*s);
        return;
      }
    }
    this->read_whole(codec_, v);
  }
  bool begin(bool) override { return false; }

 private:
  const C& codec_;
};

template <typename C, typename T>
struct ReaderFor {
  using type = Whole<C, T>;
};

template <typename C>
class Seq final : public Into<std::vector<codec_value_t<C>>> {
 public:
  explicit Seq(const SeqOf<C>& desc) : desc_(desc), item_(desc.item) {}

  void value(Value&& v) override { this->read_whole(desc_, v); }
  bool begin(bool object) override {
    if (object) return false;
    *this->target_ = {};
    return true;
  }
  Reader* child() override {
    if (this->error) return nullptr;
    item_.bind(&this->target_->emplace_back());
    return &item_;
  }
  void child_done() override {
    if (!this->error && item_.error) this->fail(std::move(*item_.error));
  }
  // The tree reader reserves the exact count; the table is kept for long.
  void end() override { this->target_->shrink_to_fit(); }

 private:
  const SeqOf<C>& desc_;
  typename ReaderFor<C, codec_value_t<C>>::type item_;
};

template <typename C>
struct ReaderFor<SeqOf<C>, std::vector<codec_value_t<C>>> {
  using type = Seq<C>;
};

template <typename C>
class Map final : public Into<std::map<std::string, codec_value_t<C>>> {
 public:
  explicit Map(const MapOf<C>& desc) : desc_(desc), value_(desc.value) {}

  void value(Value&& v) override { this->read_whole(desc_, v); }
  bool begin(bool object) override {
    if (!object) return false;
    *this->target_ = {};
    return true;
  }
  void key(std::string& k) override { key_ = std::move(k); }
  Reader* child() override {
    if (this->error) return nullptr;
    item_ = {};
    value_.bind(&item_);
    return &value_;
  }
  void child_done() override {
    if (this->error) return;
    if (value_.error) return this->fail(std::move(*value_.error));
    // A key given twice keeps the later value.
    this->target_->insert_or_assign(std::move(key_), std::move(item_));
  }

 private:
  const MapOf<C>& desc_;
  typename ReaderFor<C, codec_value_t<C>>::type value_;
  std::string key_;
  codec_value_t<C> item_{};
};

template <typename C>
struct ReaderFor<MapOf<C>, std::map<std::string, codec_value_t<C>>> {
  using type = Map<C>;
};

template <typename Fd>
struct FieldCodec;
template <auto M, typename C, Presence P>
struct FieldCodec<Field<M, C, P>> {
  using type = C;
};
template <typename Fd>
using field_member_t = typename MemberOf<std::remove_cv_t<decltype(Fd::member)>>::type;

template <typename R, typename... F>
class RecordReader final : public Into<R> {
  using Desc = Record<R, F...>;
  static constexpr size_t kFields = Desc::kFields;
  static constexpr size_t kNone = SIZE_MAX;

 public:
  explicit RecordReader(const Desc& desc) : RecordReader(desc, std::index_sequence_for<F...>{}) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  void value(Value&& v) override { this->read_whole(desc_, v); }
  bool begin(bool object) override {
    *this->target_ = R{};
    bind_fields(std::index_sequence_for<F...>{});
    object_ = object;
    seen_ = {};
    count_ = 0;
    current_ = kNone;
    active_ = nullptr;
    pending_.reset();
    return true;
  }
  void key(std::string& k) override {
    const size_t after = current_ == kNone ? 0 : current_ + 1;
    current_ = kNone;
    if (this->error) return;
    // Files written by the engine give the fields in order: try the one after
    // the last first. (No two fields of a record share a key.)
    for (size_t n = 0; n < kFields; ++n) {
      const size_t i = (after + n) % kFields;
      if (keys_[i] == k) {
        if (seen_[i]) return this->fail(duplicate_field(keys_[i]).error());
        current_ = i;
        break;
      }
    }
  }
  Reader* child() override {
    active_ = nullptr;
    if (object_) {
      if (this->error || current_ == kNone) return nullptr;
      seen_[current_] = true;
      active_ = readers_[current_];
    } else {
      const size_t i = count_++;
      if (pending_ || i >= kFields) return nullptr;
      active_ = readers_[i];
    }
    return active_;
  }
  void child_done() override {
    if (!active_ || !active_->error) return;
    // The array form's length is checked before its values, so a value's
    // error waits for the end.
    (object_ ? this->error : pending_) = std::move(active_->error);
    active_ = nullptr;
  }
  void end() override {
    if (this->error) return;
    if (object_) {
      for (size_t i = 0; i < kFields; ++i) {
        if (required_[i] && !seen_[i]) return this->fail(missing_field(keys_[i]).error());
      }
    } else if (count_ < Desc::kArrayMin || count_ > kFields) {
      this->fail(invalid_length(count_, desc_.name, kFields).error());
    } else {
      this->error = std::move(pending_);
    }
  }

 private:
  template <size_t... I>
  RecordReader(const Desc& desc, std::index_sequence<I...>)
      : desc_(desc),
        fields_(std::get<I>(desc.fields).codec...),
        readers_{&std::get<I>(fields_)...},
        keys_{std::get<I>(desc.fields).key...},
        required_{(F::presence == Presence::Required)...} {}

  template <size_t... I>
  void bind_fields(std::index_sequence<I...>) {
    (std::get<I>(fields_).bind(&(this->target_->*F::member)), ...);
  }

  const Desc& desc_;
  std::tuple<typename ReaderFor<typename FieldCodec<F>::type, field_member_t<F>>::type...> fields_;
  std::array<Base*, kFields> readers_;
  std::array<std::string_view, kFields> keys_;
  std::array<bool, kFields> required_;
  std::array<bool, kFields> seen_{};
  bool object_ = true;
  size_t count_ = 0;        // values so far, in the array form
  size_t current_ = kNone;  // the field of the member being read
  Base* active_ = nullptr;  // the reader of the child being read
  std::optional<std::string> pending_;
};

template <typename R, typename... F>
struct ReaderFor<Record<R, F...>, R> {
  using type = RecordReader<R, F...>;
};

}  // namespace stream

// Parses `bytes` and reads the value with `codec`, as `codec.read(parse(bytes))`.
template <typename C>
Read<codec_value_t<C>> read_document(const C& codec, std::string_view bytes) {
  codec_value_t<C> out{};
  using ReaderType = typename stream::ReaderFor<C, codec_value_t<C>>::type;
  std::optional<ReaderType> reader;
  const std::function<Reader&()> make_root = [&]() -> Reader& {
    out = {};
    reader.emplace(codec);
    reader->bind(&out);
    return *reader;
  };
  if (auto parsed = parse_with(bytes, make_root); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  if (reader->error) return std::unexpected(std::move(*reader->error));
  return out;
}

}  // namespace tallowmarch::json
