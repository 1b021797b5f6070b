/*
 * Builds the price-file and markets.json texts that tests lay out for the engine, by joining
 * strings and fmt::format calls. Runs Lua scripts through the lua5.1 peer program. run_lua hands
 * its path to the script as a Lua long-bracket string. run_lua also adds the exit status to the
 * printed text so that a single string comparison covers both.
 */
#include "price_fixtures.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "peer_program.hpp"
#include "util/paths.hpp"

namespace tallowmarch::test {

std::string run_lua(std::string_view script, const std::filesystem::path& arg) {
  // The argument reaches the script as the global ARG.
  const auto run = run_peer(
      "lua5.1", {"-e", "ARG = [==[" + util::lossy_text(arg) + "]==]", "-e", std::string(script)});
  std::string out = run.output;
#if defined(_WIN32)
  // The program's standard output is in text mode there: "\r\n" ends a line.
  for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
#endif
  // The status is appended with no separator. Output "x\n" with exit code 1 gives "x\nexit 1".
  if (run.exit_code != 0) out += "exit " + std::to_string(run.exit_code);
  return out;
}

std::string market_file(std::string_view key, int64_t generated,
                        const std::vector<std::string>& rows) {
  // In fmt, "{{" writes a literal brace. The key and the time go in as they are, and each row must
  // already be JSON array text.
  std::string body = fmt::format(
      R"({{"format":1,"market":"{}","generated":{},"columns":["key","value","min","qty","soldPerDay"],"rows":[)",
      key, generated);
  // A comma goes before every row but the first, so an empty list gives "rows":[].
  for (size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
  return body + "]}";
}

std::string index_file(const std::vector<Listed>& entries) {
  std::string body = R"({"format":1,"markets":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    // The same joining rule as the market rows: an empty list gives "markets":[].
    body += fmt::format(R"({}{{"key":"{}","path":"{}","generated":{}}})", i ? "," : "",
                        entries[i].key, entries[i].path, entries[i].generated);
  }
  return body + "]}";
}

}  // namespace tallowmarch::test
