#pragma once

// Header-only, so that the libFuzzer programs (libc++, without the support
// library and its GoogleTest) can use it too.

#include <sodium.h>

#include <string>
#include <string_view>

namespace tallowmarch::test {

// Standard base64 with padding, as the addon writes scan data.
inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace tallowmarch::test
