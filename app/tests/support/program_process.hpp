#pragma once

#include <sys/types.h>

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace tallowmarch::app::testing {

// The program's single-instance name on the session bus, and the test seam
// the test program adds under it.
inline constexpr const char* kAppId = "app.tallowmarch.Tallowmarch";
inline constexpr const char* kSeamPath = "/app/tallowmarch/Tallowmarch/TestSeam";
inline constexpr const char* kSeamInterface = "app.tallowmarch.Tallowmarch.TestSeam";

// Where a test keeps its screenshots and logs: TALLOWMARCH_ARTEFACTS, else a
// folder in the temporary one; made when missing.
std::filesystem::path artefacts();

std::string read_text(const std::filesystem::path& path);

// A HOME named after the running test inside the session's HOME, empty.
std::filesystem::path fresh_test_home();

// Runs an async function body in the page of the program's window through
// its test seam; the result as JSON text, or an error when the call failed.
std::expected<std::string, std::string> run_page_script(
    GDBusConnection* bus, const std::string& body,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True once the page has been painted into the window: two frames after the
// call. The first paint can wait for the graphics driver to build its shaders,
// on a loaded machine far longer than a script's usual time, so it is waited
// for with the tests' patience.
bool wait_page_painted(GDBusConnection* bus);
// True once the window shows the page itself (not the view's first, empty
// document, which is "complete" at once too).
bool wait_page_loaded(GDBusConnection* bus);
// Calls a program command the way the page does: {"ok": reply} or
// {"error": text} as JSON text.
std::string page_call_json(GDBusConnection* bus, const std::string& command,
                           const std::string& args_json = "{}");

// One run of the program in a HOME of its own, logging at debug level, its
// output appended to `log`. It is waited for by its pid, which also works
// for a process that became the test's child as the processes' subreaper.
// Killed when it is still running at the end.
class ProgramProcess {
 public:
  // A variable set to a value, or unset (none).
  using Variable = std::pair<std::string, std::optional<std::string>>;

  ProgramProcess(const std::filesystem::path& executable, const std::filesystem::path& home,
                 std::vector<std::string> args, const std::filesystem::path& log,
                 std::vector<Variable> variables = {});
  // A process started by another one.
  explicit ProgramProcess(pid_t pid);

  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The exit code once it has ended, while the main context runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool running();
  // What it wrote so far.
  std::string log() const;

 private:
  std::filesystem::path log_;
  std::optional<test::Child> child_;
  std::optional<int> exit_code_;
};

}  // namespace tallowmarch::app::testing
