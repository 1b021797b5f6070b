/*
 * Converts and checks UTF-8 by walking the bytes one sequence at a time with a shared decoder,
 * utf8_sequence. That decoder reports either the length of a well-formed sequence, or zero
 * together with the length of the maximal ill-formed subpart. lossy_utf8 copies the well-formed
 * sequences and writes one U+FFFD for each ill-formed subpart. valid_utf8 stops at the first
 * ill-formed one. On Windows, lossy_utf16 encodes UTF-16 code units straight into UTF-8, pairing
 * surrogates.
 */
#include "util/utf8.hpp"

namespace tallowmarch::util {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// is ill-formed; `bad` then receives the length of the maximal ill-formed
// subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t& bad) {
  // Bytes are read as unsigned so that comparisons with 0x80 and above hold where char is signed.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  // A lead byte that starts no sequence, such as 0x80 or 0xC0, is skipped as a subpart of one
  // byte.
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // lo and hi bound only the first continuation byte; every later one must lie in 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // After E0 the next byte must be 0xA0 or more, which refuses overlong three-byte forms; after
    // ED it must be at most 0x9F, which refuses surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // F0 needs 0x90 or more, which refuses overlong four-byte forms; F4 allows at most 0x8F, which
    // keeps code points at or below U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char x = b(i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // bad grows with each accepted byte, so a valid prefix counts as one subpart. For E2 82 41,
    // the loop fails at i=2 with bad=2: one U+FFFD replaces E2 82, and 41 is then read as 'A'.
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    const size_t n = utf8_sequence(bytes.substr(i), bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // bad is at least 1, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    const size_t n = utf8_sequence(bytes.substr(i), bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

#if defined(_WIN32)
std::string lossy_utf16(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  const auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (size_t i = 0; i < wide.size(); ++i) {
    const char32_t c = static_cast<char16_t>(wide[i]);
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and both units are consumed.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t d = static_cast<char16_t>(wide[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        put(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate left unpaired, whether a high one without a low after it or a lone low one, is
    // written as U+FFFD.
    put(c >= 0xD800 && c <= 0xDFFF ? char32_t{0xFFFD} : c);
  }
  return out;
}
#endif

}  // namespace tallowmarch::util
