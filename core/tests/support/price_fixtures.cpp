#include "price_fixtures.hpp"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace tallowmarch::test {

#if !defined(_WIN32)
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
#endif

std::string market_file(std::string_view key, int64_t generated,
                        const std::vector<std::string>& rows) {
  std::string body = fmt::format(
      R"({{"format":1,"market":"{}","generated":{},"columns":["key","value","min","qty","soldPerDay"],"rows":[)",
      key, generated);
  for (size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
  return body + "]}";
}

std::string index_file(const std::vector<Listed>& entries) {
  std::string body = R"({"format":1,"markets":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    body += fmt::format(R"({}{{"key":"{}","path":"{}","generated":{}}})", i ? "," : "",
                        entries[i].key, entries[i].path, entries[i].generated);
  }
  return body + "]}";
}

}  // namespace tallowmarch::test
