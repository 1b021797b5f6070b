#include "price_fixtures.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tallowmarch::test {

namespace {

// Single-quoted for the shell.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string run_lua(std::string_view script, const std::filesystem::path& arg) {
  // The argument reaches the script as the global ARG.
  const std::string command = "lua5.1 -e " + shell_quoted("ARG = [==[" + arg.string() + "]==]") +
                              " -e " + shell_quoted(script) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "exit " + std::to_string(status);
  return out;
}

}  // namespace tallowmarch::test
