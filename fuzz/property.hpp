#pragma once

// What the fuzz targets share: the input as text, and how a broken property
// ends the run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tallowmarch::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An abort is what libFuzzer keeps as a crashing input and what fails the
// replay test, in both cases with the property named on standard error.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

}  // namespace tallowmarch::fuzz
