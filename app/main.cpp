#include <cstdio>
#include <cstdlib>

#include "config/page_files.hpp"
#include "gtk/gtk_desktop.hpp"
#include "shell/program.hpp"

int main(int argc, char** argv) {
  tallowmarch::app::GtkDesktop desktop(tallowmarch::app::embedded_pages());
  const int code = tallowmarch::app::run(desktop, argc, argv);
  // run has ended the workers; a pass still running after its bound ends
  // with the process, and state.json keeps its last completed save.
  std::fflush(nullptr);
  std::_Exit(code);
}
