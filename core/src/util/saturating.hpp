#pragma once

#include <cstdint>
#include <limits>

namespace tallowmarch::util {

// a - b, or the int64_t limit on the side the true difference lies when it
// does not fit.
inline int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) {
    return a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return d;
}

}  // namespace tallowmarch::util
