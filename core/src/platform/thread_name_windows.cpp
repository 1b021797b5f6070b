/*
 * Names the calling thread through SetThreadDescription when kernel32 exports it, and does nothing
 * when it does not.
 */
#include "platform/thread_name.hpp"

#include "platform/win32.hpp"

namespace tallowmarch::platform {

void name_this_thread(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (!set) return;
  // Cut to 15 UTF-8 bytes as on POSIX, then widened; a character split by the cut becomes U+FFFD.
  const std::wstring wide = win32::widen(name.substr(0, 15));
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace tallowmarch::platform
