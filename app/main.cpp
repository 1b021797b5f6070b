#include <cstdio>
#include <cstdlib>

#include "gtk/gtk_desktop.hpp"
#include "shell/program.hpp"

int main(int argc, char** argv) {
  tallowmarch::app::GtkDesktop desktop;
  const int code = tallowmarch::app::run(desktop, argc, argv);
  // The worker is not waited for: a pass that is running ends with the
  // process, and state.json keeps its last completed save.
  std::fflush(nullptr);
  std::_Exit(code);
}
