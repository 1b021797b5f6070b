#pragma once

namespace tallowmarch::util {

// An unsigned 128-bit integer, wide enough for the product of two 64-bit
// values. Standard C++ has none; GCC and Clang offer one as an extension.
__extension__ typedef unsigned __int128 uint128;

}  // namespace tallowmarch::util
