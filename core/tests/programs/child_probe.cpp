// child_probe <what> [arguments]
//
// The other end of the tests of starting programs; on standard output,
// unless said otherwise:
//   args A B ...  each argument on a line of its own, in brackets
//   env NAME      the variable's value, or "(unset)"
//   folder        the working folder
//   cat           standard input, copied until it ends
//   both          "out 1" on standard output, "err 1" on standard error,
//                 "out 2" on standard output, each line written at once
//   flood N       N bytes on standard error, then N on standard output
//   fd N          "on N" on descriptor N (POSIX)
//   exit N        nothing, and ends with exit code N
//   sleep         nothing, and waits until it is killed

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

void put(int fd, std::string_view text) {
  while (!text.empty()) {
#if defined(_WIN32)
    const int n = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
#else
    const auto n = ::write(fd, text.data(), text.size());
#endif
    if (n <= 0) std::exit(9);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The bytes as they are, without line feeds made into CR LF.
  for (const int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
#endif
  if (argc < 2) return 2;
  const std::string_view what = argv[1];
  const char* value = argc > 2 ? argv[2] : "";
  if (what == "args") {
    for (int i = 2; i < argc; ++i) put(1, "[" + std::string(argv[i]) + "]\n");
  } else if (what == "env") {
    const char* found = std::getenv(value);
    put(1, found != nullptr ? std::string(found) + "\n" : "(unset)\n");
  } else if (what == "folder") {
    put(1, std::filesystem::current_path().string() + "\n");
  } else if (what == "cat") {
    std::cout << std::cin.rdbuf();
  } else if (what == "both") {
    put(1, "out 1\n");
    put(2, "err 1\n");
    put(1, "out 2\n");
  } else if (what == "flood") {
    const std::string bytes(std::stoul(value), 'x');
    put(2, bytes);
    put(1, bytes);
  } else if (what == "fd") {
    put(std::stoi(value), "on " + std::string(value) + "\n");
  } else if (what == "exit") {
    return std::stoi(value);
  } else if (what == "sleep") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    return 2;
  }
  return 0;
}
