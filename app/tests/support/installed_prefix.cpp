/*
 * Helpers for tests of an installed build. run_command runs a command with added environment and
 * collects its combined output and exit status, install_into runs cmake's install step for this
 * build into a prefix, and desktop_exec_argv turns a desktop entry's Exec line into the argv that
 * a launcher would run.
 */
#include "support/installed_prefix.hpp"

#include <glib.h>

#include "child_process.hpp"

namespace tallowmarch::app::testing {

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  test::Command command{
      .argv = argv, .out = test::Stream::capture(), .err = test::Stream::capture()};
  for (const auto& [name, value] : env) command.env[name] = value;
  CommandResult result;
  auto ran = test::run(command);
  if (!ran) {
    result.output = ran.error();
    return result;
  }
  result.output = ran->out + ran->err;
  // A run that ended without an exit code keeps -1 here, so a caller cannot tell it apart from a
  // command that could not be started.
  result.status = ran->exit.code.value_or(-1);
  return result;
}

CommandResult install_into(const std::filesystem::path& prefix) {
  return run_command({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()});
}

std::vector<std::string> desktop_exec_argv(const std::filesystem::path& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  g_autofree char* exec =
      g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (exec == nullptr) return {};
  int argc = 0;
  g_auto(GStrv) argv = nullptr;
  // The Exec value is split with shell quoting rules, so quoted arguments keep their spaces and
  // lose their quotes before the percent codes are handled.
  if (!g_shell_parse_argv(exec, &argc, &argv, nullptr)) return {};
  // The launcher expands field codes in each argument once it is unquoted;
  // the entry uses none but %%.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg;
    for (const char* c = argv[i]; *c != '\0'; ++c) {
      arg += *c;
      // "%%" is the launcher's escape for a literal percent. The first '%' is kept and the second
      // is skipped, so "100%%" becomes "100%". Any other '%' is copied as it is.
      if (c[0] == '%' && c[1] == '%') ++c;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tallowmarch::app::testing
