#include "support/installed_prefix.hpp"

#include <sys/wait.h>

#include <glib.h>

namespace tallowmarch::app::testing {

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  char** envp = g_get_environ();
  for (const auto& [name, value] : env)
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);

  CommandResult result;
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  g_autoptr(GError) error = nullptr;
  int wait_status = 0;
  const bool ran = g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                &out, &err, &wait_status, &error);
  g_strfreev(envp);
  if (!ran) {
    result.output = error->message;
    return result;
  }
  result.output = std::string(out != nullptr ? out : "") + (err != nullptr ? err : "");
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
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
  if (!g_shell_parse_argv(exec, &argc, &argv, nullptr)) return {};
  // The launcher expands field codes in each argument once it is unquoted;
  // the entry uses none but %%.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg;
    for (const char* c = argv[i]; *c != '\0'; ++c) {
      arg += *c;
      if (c[0] == '%' && c[1] == '%') ++c;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tallowmarch::app::testing
