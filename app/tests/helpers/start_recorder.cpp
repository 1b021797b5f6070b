// A stand-in for a new build of the program. It records beside itself how it
// was started (its arguments, and "inherited" when it got a descriptor
// beyond the standard three), then does what the file "behave" beside it
// says: "take" (also when there is none) writes its pid to "taken", as the
// real program takes the single-instance guard, and waits; "exit" ends with
// code 3; "crash" dies of SIGSEGV; "hang" waits without taking anything.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const fs::path folder = fs::path(argv[0]).parent_path();
  bool inherited = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    // The listing's own descriptor is the one that points into /proc.
    if (fd > 2 && fs::read_symlink(entry.path()).string().find("/proc/") != 0) inherited = true;
  }
  {
    std::ofstream out(folder / "started.tmp");
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
    if (inherited) out << "inherited\n";
  }
  fs::rename(folder / "started.tmp", folder / "started");

  std::ifstream in(folder / "behave");
  std::string behave(std::istreambuf_iterator<char>(in), {});
  if (behave == "exit") return 3;
  if (behave == "crash") {
    // The default action, whatever a sanitizer put in its place.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (behave.empty() || behave == "take") {
    std::ofstream(folder / "taken.tmp") << ::getpid();
    fs::rename(folder / "taken.tmp", folder / "taken");
  }
  ::sleep(60);
  return 0;
}
