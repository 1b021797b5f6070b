#pragma once

// Forced into the engine's sources in the libFuzzer build only: libc++ 16
// lacks std::lexicographical_compare_three_way (C++20), which libc++ 17 and
// libstdc++ have. Same contract, for the one overload the engine calls.

#include <algorithm>
#include <compare>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
namespace std {
template <class I1, class I2>
constexpr auto lexicographical_compare_three_way(I1 first1, I1 last1, I2 first2, I2 last2)
    -> decltype(compare_three_way()(*first1, *first2)) {
  for (; first1 != last1 && first2 != last2; ++first1, ++first2) {
    if (auto c = compare_three_way()(*first1, *first2); c != 0) return c;
  }
  return first1 != last1   ? strong_ordering::greater
         : first2 != last2 ? strong_ordering::less
                           : strong_ordering::equal;
}
}  // namespace std
#endif
