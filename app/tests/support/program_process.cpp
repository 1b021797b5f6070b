/*
 * Starts and watches the program under test in a HOME of its own, and talks to its page through
 * the test seam on the session bus. ProgramProcess launches the executable with XDG folders under
 * that home and debug logging, appends its standard output to a log file, and caches the exit code
 * the first time a poll sees that the process has ended. Every page helper goes through
 * run_page_script, which calls the seam's RunScript method with `call` and returns the script's
 * result as JSON text.
 */
#include "support/program_process.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "support/patience.hpp"
#include "support/sni_watcher.hpp"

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
  // The test's name keeps each test's home apart. Whatever an earlier run left there is removed
  // first, so the program always starts from an empty home.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  return home;
}

ProgramProcess::ProgramProcess(const std::filesystem::path& executable,
                               const std::filesystem::path& home, std::vector<std::string> args,
                               const std::filesystem::path& log, std::vector<Variable> variables)
    : log_(log) {
  // HOME and its XDG folders, as the desktop session names them.
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"TALLOWMARCH_LOG", "debug"},
  };
  // The caller's variables are applied after the defaults above, so they override HOME, the XDG
  // folders or the log level. A variable with no value marks that name as unset for the child.
  for (auto& [name, value] : variables) env[name] = std::move(value);
  // The executable becomes argv[0], ahead of the caller's arguments.
  args.insert(args.begin(), executable.string());
  auto child = test::Child::start({.argv = std::move(args),
                                   .env = std::move(env),
                                   .in = test::Stream::null(),
                                   .out = test::Stream::append_to(log),
                                   .err = test::Stream::to_output()});
  if (child) {
    child_ = std::move(*child);
  } else {
    // A failed start is recorded as a test failure and child_ stays empty, so started() reports
    // false, pid() returns -1 and running() returns false.
    ADD_FAILURE() << child.error();
  }
}

ProgramProcess::ProgramProcess(pid_t pid) : child_(test::Child::adopt(pid)) {}

std::optional<int> ProgramProcess::wait_exit(std::chrono::milliseconds limit) {
  // Polls running(), which caches the exit code, while the main context keeps iterating. The
  // result is nullopt when the process is still running at the limit.
  spin_until([&] { return !running(); }, limit);
  return exit_code_;
}

bool ProgramProcess::running() {
  // Once an exit code is cached, the child is not polled again.
  if (exit_code_ || !child_) return false;
  if (const auto exit = child_->try_wait()) {
    // A process ended by a signal gets the shell convention of 128 plus the signal number, for
    // example 137 for signal 9.
    exit_code_ = exit->code ? *exit->code : 128 + exit->signal;
    return false;
  }
  return true;
}

std::string ProgramProcess::log() const {
  return read_text(log_);
}

std::expected<std::string, std::string> run_page_script(GDBusConnection* bus,
                                                        const std::string& body,
                                                        std::chrono::milliseconds timeout) {
  GVariant* reply = call(bus, kAppId, kSeamPath, kSeamInterface, "RunScript",
                         g_variant_new("(s)", body.c_str()), timeout);
  // The D-Bus error text is not kept, so any failed call, a timeout included, gives this one
  // message.
  if (reply == nullptr) return std::unexpected(std::string("the script failed"));
  const gchar* text = nullptr;
  // "&s" borrows the string from the reply, so it is copied into result before the reply is
  // released.
  g_variant_get(reply, "(&s)", &text);
  std::string result = text;
  g_variant_unref(reply);
  return result;
}

bool wait_page_loaded(GDBusConnection* bus) {
  return spin_until(
      [&] {
        auto state = run_page_script(bus, "return location.href + ' ' + document.readyState;");
        // The script's result arrives as JSON text, so the string comes back inside quotes.
        // Comparing the full href rules out the view's first, empty document.
        return state && *state == "\"tallowmarch://localhost/index.html complete\"";
      },
      std::chrono::seconds(20));
}

bool wait_page_painted(GDBusConnection* bus) {
  // The second requestAnimationFrame callback runs only on the frame after the first one, so by
  // then at least one frame has been produced for the page.
  auto painted = run_page_script(bus, R"(
    await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    return true;)",
                                 kPatience);
  return painted && *painted == "true";
}

std::string page_call_json(GDBusConnection* bus, const std::string& command,
                           const std::string& args_json) {
  // The command is placed inside single quotes and args_json is inserted as script source
  // unchanged, so both must already be valid in those positions. The handler's reply is parsed as
  // JSON and wrapped as ok, and a thrown error becomes error with its message.
  const std::string body =
      "try { const reply = await window.webkit.messageHandlers.tallowmarch.postMessage("
      "{command: '" +
      command + "', args: " + args_json +
      "}); return {ok: JSON.parse(reply)}; } catch (e) { return {error: e.message ?? String(e)}; }";
  // A command may wait on the engine, which a loaded machine makes slow.
  auto result = run_page_script(bus, body, kPatience);
  // When the seam call itself fails, the text is {"seam": message}, so a caller sees neither ok
  // nor error.
  return result ? *result : "{\"seam\":\"" + result.error() + "\"}";
}

}  // namespace tallowmarch::app::testing
