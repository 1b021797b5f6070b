#pragma once

// Other programs, started by the tests and benchmarks: an argument vector
// handed to the program as it is (no shell in between, so no argument can
// change what runs), changes to the inherited environment, a working folder,
// the standard streams connected as asked, a wait with a deadline and a kill.
// Failures are values whose text says what failed.
//
//   auto ran = run({.argv = {"zstd", "-d", path}, .out = Stream::capture()});
//   if (!ran) ... ran.error() ...; ran->exit.success(), ran->out
//
// A `Child` is a program the caller talks to while it runs.

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowmarch::test {

// Where one standard stream of the child is connected.
class Stream {
 public:
  enum class Kind { Inherit, Null, Capture, Text, File, Output };

  // This process's own stream.
  static Stream inherit() { return Stream(Kind::Inherit); }
  // The null device.
  static Stream null() { return Stream(Kind::Null); }
  // Output: a pipe to this process (`run` collects it, a `Child` reads it).
  static Stream capture() { return Stream(Kind::Capture); }
  // Input: these bytes, then the end of input.
  static Stream text(std::string bytes) { return Stream(Kind::Text, std::move(bytes)); }
  // Output: appended to the file, which is made (owner only) when missing.
  static Stream append_to(const std::filesystem::path& file) {
    return Stream(Kind::File, {}, file);
  }
  // Standard error: wherever standard output goes, both in the order written.
  static Stream to_output() { return Stream(Kind::Output); }

  Kind kind() const { return kind_; }
  const std::string& bytes() const { return bytes_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit Stream(Kind kind, std::string bytes = {}, std::filesystem::path file = {})
      : kind_(kind), bytes_(std::move(bytes)), file_(std::move(file)) {}

  Kind kind_;
  std::string bytes_;
  std::filesystem::path file_;
};

struct Command {
  // argv[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> argv{};
  // Variables set, or removed (none); the child inherits the rest.
  std::map<std::string, std::optional<std::string>> env{};
  // The child's working folder; empty for this process's.
  std::filesystem::path folder{};
  Stream in = Stream::inherit();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
#if !defined(_WIN32)
  // A further pipe the child writes to on this descriptor (3 or above), read
  // as `Pipe::Extra`; none when negative.
  int extra_output = -1;
  // The child leads a session and process group of its own, so that a signal
  // to the group reaches what it starts.
  bool new_session = false;
#endif
};

// How a child ended.
struct Exit {
  // The code it exited with, when it ended by itself.
  std::optional<int> code;
  // POSIX: the signal it died of; 0 otherwise.
  int signal = 0;
  // It died of a kill: SIGKILL on POSIX, `Child::kill` on Windows.
  bool killed = false;

  bool success() const { return code == 0; }
  // "exit code 3", "signal 11", "killed".
  std::string describe() const;
};

// The captured streams of a `Child`.
enum class Pipe { Out, Err, Extra };

class Child {
 public:
  // Starts the command. The error says which program could not be started
  // and why.
  static std::expected<Child, std::string> start(const Command& command);
#if !defined(_WIN32)
  // A process that became this process's child some other way, such as an
  // orphan this process reaps as its subreaper; none of its streams is
  // captured.
  static Child adopt(pid_t pid);
  pid_t pid() const {
    return pid_;
  }
  // Sends a signal to the process, or to its process group when it leads a
  // session of its own.
  std::expected<void, std::string> signal(int number) const;
  // Asks it to end (SIGTERM, and SIGCONT so that a stopped one sees it),
  // and kills it when it is still there after `grace`.
  Exit stop(std::chrono::milliseconds grace);
#endif

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // A child still running is killed and reaped.
  ~Child();

  // The next bytes of a captured stream, waiting for them as long as it
  // takes: empty once the stream has ended (or cannot be read).
  std::string read(Pipe pipe);
  // The same within `limit`: none when nothing came in time.
  std::optional<std::string> read(Pipe pipe, std::chrono::milliseconds limit);
  // The next line, without its line feed, within `limit`; the error says
  // whether the time ran out or the stream ended first.
  std::expected<std::string, std::string> read_line(Pipe pipe, std::chrono::milliseconds limit);

  // How it ended, once it has; never waits.
  std::optional<Exit> try_wait();
  // How it ended, waiting up to `limit`; an error (and the child left
  // running) when it had not ended by then.
  std::expected<Exit, std::string> wait(std::chrono::milliseconds limit);
  // Kills it at once and reaps it; how it ended, which is not by the kill
  // when it had ended before.
  Exit kill();

 private:
  Child() = default;
  // What is wrong with the command as given, if anything: the error of its
  // start.
  static std::optional<std::string> misuse(const Command& command);
  static std::unexpected<std::string> cannot_start(const std::string& program,
                                                   const std::string& why);
  // `read`, waiting as long as it takes when there is no limit.
  std::optional<std::string> next(Pipe pipe, std::optional<std::chrono::milliseconds> limit);
  // The same from the stream itself, past what is pending.
  std::optional<std::string> receive(Pipe pipe, std::optional<std::chrono::milliseconds> limit);
  // Kills a child still running, closes what it holds.
  void release();
  // The other child's process and pipes, which it no longer holds.
  void take_process(Child& other) noexcept;
  // A captured stream's bytes read past the last line `read_line` returned.
  std::array<std::string, 3> pending_;
  std::optional<Exit> exit_;
#if defined(_WIN32)
  void* process_ = nullptr;  // HANDLE
  std::array<void*, 3> pipes_{};
  bool terminated_ = false;
#else
  pid_t pid_ = -1;
  bool group_ = false;
  std::array<int, 3> pipes_{-1, -1, -1};
#endif
  std::string name_;
};

// What `run` collected.
struct Run {
  Exit exit;
  std::string out;  // captured standard output (with standard error when it goes there)
  std::string err;  // captured standard error
};

// Runs the command to its end and collects its captured streams. An error
// when it cannot be started or has not ended within `limit`, in which case
// it is killed and the error shows what it wrote.
std::expected<Run, std::string> run(const Command& command,
                                    std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace tallowmarch::test
