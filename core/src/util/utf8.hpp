#pragma once

#include <string>
#include <string_view>

namespace tallowmarch::util {

// Text of a byte string that should be UTF-8: every ill-formed sequence
// becomes U+FFFD (one per maximal ill-formed subpart, as Unicode recommends).
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

#if defined(_WIN32)
// UTF-8 text of UTF-16 code units (Windows' wide strings), each unpaired
// surrogate becoming U+FFFD. By hand rather than WideCharToMultiByte, whose
// treatment of unpaired surrogates has differed between Windows versions.
std::string lossy_utf16(std::wstring_view wide);
#endif

}  // namespace tallowmarch::util
