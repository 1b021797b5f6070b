// addon_writer <AddOns folder> <unused>
//
// Installs the data addon into the AddOns folder once, with the Data.lua of
// test::addon_writer_text, then says "saved 1" on standard output,
// unbuffered, and waits to be killed: whoever kills it knows whether the
// installation had returned.

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>

#include "prices/data_addon.hpp"
#include "saver_states.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: addon_writer <AddOns folder> <unused>\n");
    return 2;
  }
#if defined(_WIN32)
  ::_setmode(1, _O_BINARY);
#endif
  const std::string text = tallowmarch::test::addon_writer_text();
  if (auto r = tallowmarch::prices::install_data_addon(argv[1], text); !r) {
    std::fprintf(stderr, "addon_writer: %s\n", r.error().display().c_str());
    return 1;
  }
  constexpr char kLine[] = "saved 1\n";
#if defined(_WIN32)
  (void)::_write(1, kLine, sizeof kLine - 1);
  for (;;) ::Sleep(1000);
#else
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  for (;;) ::pause();
#endif
}
