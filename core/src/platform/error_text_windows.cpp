/*
 * Turns Windows error numbers and error codes into the system's wording followed by "(os error
 * N)". Codes of the system category go through FormatMessageW; any other category is taken as a C
 * runtime errno and worded by strerror.
 */
#include "platform/error_text.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/win32.hpp"

namespace tallowmarch::platform {

std::string os_error_text(int code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A failed lookup returns 0 characters, which gives an empty view and so the "Unknown error"
  // text below.
  std::wstring_view text(buf ? buf : L"", n);
  // The system's messages end in a line break (and some in blanks).
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  std::string out = text.empty() ? fmt::format("Unknown error {}", code) : win32::narrow(text);
  // The buffer was allocated by FormatMessageW, so it is freed here, only after narrow has copied
  // the text out of it.
  if (buf) ::LocalFree(buf);
  return fmt::format("{} (os error {})", out, code);
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category()) return os_error_text(code.value());
  // errno values, from the C runtime.
  return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
}

}  // namespace tallowmarch::platform
