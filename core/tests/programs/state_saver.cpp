// state_saver <data folder> <first save number>
//
// Saves state.json in the data folder through State::save over and over
// until it is killed: save number <first>, <first> + 1, ..., each the
// document test::saver_state gives for its number. Once a save has returned,
// the line "saved <n>" goes to standard output, unbuffered, so whoever kills
// the program knows the last save that was complete and that the next one
// (n + 1) may have been under way.

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "saver_states.hpp"

namespace {

bool write_line(std::string_view line) {
  while (!line.empty()) {
#if defined(_WIN32)
    const int n = ::_write(1, line.data(), static_cast<unsigned>(line.size()));
#else
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
#endif
    if (n < 0) return false;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: state_saver <data folder> <first save number>\n");
    return 2;
  }
#if defined(_WIN32)
  // The lines go out as they are, without a carriage return added.
  ::_setmode(1, _O_BINARY);
#endif
  const std::filesystem::path data_dir = argv[1];
  char* end = nullptr;
  uint64_t n = std::strtoull(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0') {
    std::fprintf(stderr, "state_saver: not a save number: %s\n", argv[2]);
    return 2;
  }
  for (;; ++n) {
    auto state = tallowmarch::test::saver_state(n);
    if (auto saved = state.save(data_dir); !saved) {
      std::fprintf(stderr, "state_saver: save %llu failed: %s\n",
                   static_cast<unsigned long long>(n), saved.error().display().c_str());
      return 1;
    }
    if (!write_line("saved " + std::to_string(n) + "\n")) return 1;
  }
}
