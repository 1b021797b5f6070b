#include "support/program_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/sni_watcher.hpp"

extern char** environ;

namespace tallowmarch::app::testing {

std::filesystem::path artefacts() {
  const char* dir = std::getenv("TALLOWMARCH_ARTEFACTS");
  std::filesystem::path path =
      dir != nullptr ? dir : std::filesystem::temp_directory_path() / "tallowmarch-artefacts";
  std::filesystem::create_directories(path);
  return path;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path fresh_test_home() {
  const std::filesystem::path home =
      std::filesystem::path(std::getenv("HOME")) /
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  return home;
}

ProgramProcess::ProgramProcess(const std::filesystem::path& executable,
                               const std::filesystem::path& home, std::vector<std::string> args,
                               const std::filesystem::path& log, std::vector<Variable> variables)
    : log_(log) {
  // HOME and its XDG folders, as the desktop session names them.
  const std::pair<std::string, std::filesystem::path> own[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local/state"},
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto named = [&](const auto& var) { return text.starts_with(var.first + "="); };
    const bool replaced = std::ranges::any_of(own, named) || std::ranges::any_of(variables, named);
    if (replaced || text.starts_with("TALLOWMARCH_LOG=")) continue;
    env.push_back(text);
  }
  for (const auto& [name, path] : own) env.push_back(name + "=" + path.string());
  env.push_back("TALLOWMARCH_LOG=debug");
  for (const auto& [name, value] : variables) {
    if (value) env.push_back(name + "=" + *value);
  }
  args.insert(args.begin(), executable.string());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ProgramProcess::wait_exit(std::chrono::milliseconds limit) {
  spin_until([&] { return poll_exit(); }, limit);
  return exit_code_;
}

std::string ProgramProcess::log() const {
  return read_text(log_);
}

bool ProgramProcess::poll_exit() {
  if (exit_code_ || pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  return false;
}

std::expected<std::string, std::string> run_page_script(GDBusConnection* bus,
                                                        const std::string& body,
                                                        std::chrono::milliseconds timeout) {
  GVariant* reply = call(bus, kAppId, kSeamPath, kSeamInterface, "RunScript",
                         g_variant_new("(s)", body.c_str()), timeout);
  if (reply == nullptr) return std::unexpected(std::string("the script failed"));
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string result = text;
  g_variant_unref(reply);
  return result;
}

bool wait_page_loaded(GDBusConnection* bus) {
  return spin_until(
      [&] {
        auto state = run_page_script(bus, "return location.href + ' ' + document.readyState;");
        return state && *state == "\"tallowmarch://localhost/index.html complete\"";
      },
      std::chrono::seconds(20));
}

std::string page_call_json(GDBusConnection* bus, const std::string& command,
                           const std::string& args_json) {
  const std::string body =
      "try { const reply = await window.webkit.messageHandlers.tallowmarch.postMessage("
      "{command: '" +
      command + "', args: " + args_json +
      "}); return {ok: JSON.parse(reply)}; } catch (e) { return {error: e.message ?? String(e)}; }";
  auto result = run_page_script(bus, body);
  return result ? *result : "{\"seam\":\"" + result.error() + "\"}";
}

}  // namespace tallowmarch::app::testing
