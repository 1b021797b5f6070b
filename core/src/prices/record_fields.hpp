#pragma once

// Field readers shared by the price records' typed JSON readers.

#include <functional>
#include <utility>

#include "json/json.hpp"

namespace tallowmarch::prices::detail {

// A field reader that stores what `read` gives into `target`.
template <typename T, typename F>
std::function<json::Read<void>(const json::Value&)> into(T& target, F read) {
  return [&target, read](const json::Value& v) -> json::Read<void> {
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    target = std::move(*r);
    return {};
  };
}

// null as nothing, anything else through `read`.
template <typename F>
auto optional_of(F read) {
  return [read](const json::Value& v) { return json::read_optional(v, read); };
}

// A field reader that appends each element of an array read by `read`.
template <typename T, typename F>
std::function<json::Read<void>(const json::Value&)> append_each(std::vector<T>& target, F read) {
  return [&target, read](const json::Value& v) -> json::Read<void> {
    return json::read_seq(v, [&target, &read](const json::Value& item) -> json::Read<void> {
      auto r = read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      target.push_back(std::move(*r));
      return {};
    });
  };
}

}  // namespace tallowmarch::prices::detail
