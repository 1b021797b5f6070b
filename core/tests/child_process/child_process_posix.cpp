/*
 * Starts, feeds, reads, waits for and ends child processes on POSIX systems through posix_spawn.
 * Child::start turns each Stream of a Command into spawn file actions on a Launch, which owns
 * every descriptor until the spawn succeeds. After that, this process's pipe ends move into the
 * child object's pipes_, and any standard input text is written and its pipe closed. receive reads
 * one chunk from a pipe and closes it at its end. try_wait, wait, kill and stop share exit_, so a
 * process is reaped once and its recorded end is given back afterwards, while group_ sends signals
 * to a new session's whole process group.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "child_process.hpp"

extern char** environ;

namespace tallowmarch::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int number) {
  return std::system_category().message(number);
}

// A normal exit fills code and a death by signal fills signal, with killed true only for SIGKILL;
// any other status leaves Exit as default-constructed.
Exit exit_of(int status) {
  Exit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
    exit.killed = exit.signal == SIGKILL;
  }
  return exit;
}

// What posix_spawn needs, released whichever way the start goes.
struct Launch {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // The child's ends of the pipes and files it is given.
  std::vector<int> theirs;
  // This process's ends, handed to the child object once it runs.
  std::vector<int> ours;

  Launch() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  // After a failed start this closes every descriptor made so far; after a spawn, start clears
  // ours, so only the child's copies, already inherited by then, are closed here.
  ~Launch() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (const int fd : theirs) ::close(fd);
    for (const int fd : ours) ::close(fd);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // Gives the child `fd` as its descriptor `target`. Kept above the
  // descriptors it is given, so that no dup2 is onto itself, which would
  // keep its close-on-exec flag.
  std::expected<void, std::string> give(int fd, int target) {
    // Duplicating to 10 or above keeps the copy clear of the standard targets 0 to 2, and
    // close-on-exec means the child keeps it only through the dup2 below. The original is closed
    // either way, so give always takes over `fd`.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    if (high < 0) return std::unexpected(error_text(error));
    theirs.push_back(high);
    // dup2 in the child clears close-on-exec on target, so at exec the child keeps target and
    // loses high.
    posix_spawn_file_actions_adddup2(&actions, high, target);
    return {};
  }

  // A pipe between the child's `target` and this process: this process's end.
  std::expected<int, std::string> pipe_to(int target, bool child_reads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + error_text(errno));
    const int mine = child_reads ? fds[1] : fds[0];
    // Recorded before give, so this end is closed even if give fails.
    ours.push_back(mine);
    if (auto given = give(child_reads ? fds[0] : fds[1], target); !given) {
      return std::unexpected(given.error());
    }
    return mine;
  }

  // Only Capture and Text set `mine`; for every other kind it keeps the -1 that start put there.
  std::expected<void, std::string> connect(const Stream& stream, int target, int& mine) {
    switch (stream.kind()) {
      case Stream::Kind::Inherit:
        return {};
      case Stream::Kind::Null:
        // Target 0 opens /dev/null for reading, any other target for writing.
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stream::Kind::Output:
        // Copies descriptor 1 as the child has it once the earlier actions have run, so this
        // depends on out being connected before err.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
        return {};
      case Stream::Kind::File: {
        // An input file must already exist; an output file is created with mode 0600 if absent and
        // appended to, so repeated runs add to it.
        const int fd = target == 0 ? ::open(stream.file().c_str(), O_RDONLY | O_CLOEXEC)
                                   : ::open(stream.file().c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(stream.file().string() + ": " + error_text(errno));
        return give(fd, target);
      }
      case Stream::Kind::Capture:
      case Stream::Kind::Text: {
        // Text uses the same pipe as Capture; start writes its bytes into this process's end after
        // the spawn.
        auto end = pipe_to(target, target == 0);
        if (!end) return std::unexpected(end.error());
        mine = *end;
        return {};
      }
    }
    return {};
  }
};

// This process's environment with `changes` made, as "NAME=value" entries.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) out.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers point into `texts`, which must outlive the result and stay unchanged; the trailing
// null ends the list as exec requires.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<Child, std::string> Child::start(const Command& command) {
  if (auto wrong = misuse(command)) return std::unexpected(*wrong);
  const std::string& program = command.argv[0];

  Child child;
  child.name_ = program;
  Launch launch;
  // -1 means no pipe on this side for that stream.
  int input = -1;
  int err_fd = -1;
  int out_fd = -1;
  int extra_fd = -1;
  // In order: standard error may go where standard output was just sent.
  const std::tuple<const Stream&, int, int&> streams[] = {
      {command.in, 0, input}, {command.out, 1, out_fd}, {command.err, 2, err_fd}};
  for (const auto& [stream, target, mine] : streams) {
    if (auto connected = launch.connect(stream, target, mine); !connected) {
      return cannot_start(program, connected.error());
    }
  }
  // A pipe is made for this descriptor number in the same way as for captured output, after the
  // standard streams.
  if (command.extra_output >= 0) {
    auto end = launch.pipe_to(command.extra_output, false);
    if (!end) return cannot_start(program, end.error());
    extra_fd = *end;
  }
  if (!command.folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&launch.actions, command.folder.c_str());
  }
  // SETSID makes the child the leader of a new session and process group whose id is its pid,
  // which is what lets group_ signal -pid_.
  if (command.new_session) posix_spawnattr_setflags(&launch.attributes, POSIX_SPAWN_SETSID);

  const auto args = pointers(command.argv);
  const auto variables = environment_with(command.env);
  auto variable_pointers = pointers(variables);
  // With no changes the child gets this process's environment unchanged; variables and
  // variable_pointers must stay alive until the spawn call.
  char** const envp = command.env.empty() ? environ : variable_pointers.data();
  // A name without a slash is looked up along PATH by posix_spawnp; one with a slash is run as
  // given.
  const bool search = program.find('/') == std::string::npos;
  const int spawned = search ? ::posix_spawnp(&child.pid_, program.c_str(), &launch.actions,
                                              &launch.attributes, args.data(), envp)
                             : ::posix_spawn(&child.pid_, program.c_str(), &launch.actions,
                                             &launch.attributes, args.data(), envp);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    // A pid of -1 makes release neither signal nor wait for anything.
    child.pid_ = -1;
    return cannot_start(program, error_text(spawned));
  }
  child.group_ = command.new_session;
  // The pipes' ends now belong to the child object.
  launch.ours.clear();
  child.pipes_ = {out_fd, err_fd, extra_fd};
  // The whole text is written and the pipe closed before start returns, so the child reads it and
  // then sees end of file.
  if (input >= 0) {
    const std::string& bytes = command.in.bytes();
    // Empty text skips the write and counts as fully written.
    const ssize_t written = bytes.empty() ? 0 : ::write(input, bytes.data(), bytes.size());
    ::close(input);
    if (written != static_cast<ssize_t>(bytes.size())) {
      return std::unexpected(program + ": its input could not be written");
    }
  }
  return child;
}

Child Child::adopt(pid_t pid) {
  Child child;
  child.pid_ = pid;
  child.name_ = "process " + std::to_string(pid);
  return child;
}

// Leaves `other` with pid -1 and no pipes, so its release neither kills nor closes what this
// object now owns.
void Child::take_process(Child& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  group_ = other.group_;
  pipes_ = std::exchange(other.pipes_, {-1, -1, -1});
}

// A process with no recorded end is killed and reaped first, so none is left running or unreaped.
void Child::release() {
  if (pid_ > 0 && !exit_) kill();
  pid_ = -1;
  for (int& fd : pipes_) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
}

// Returns the next chunk of up to 4096 bytes. An empty string means the pipe is at its end or was
// never made, nullopt means nothing arrived within limit, and without a limit the read blocks.
std::optional<std::string> Child::receive(Pipe pipe,
                                          std::optional<std::chrono::milliseconds> limit) {
  int& fd = pipes_[static_cast<std::size_t>(pipe)];
  if (fd < 0) return std::string();
  if (limit) {
    const auto deadline = Clock::now() + *limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd polled{fd, POLLIN, 0};
      const int ready =
          ::poll(&polled, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
      if (ready > 0) break;
      if (ready == 0 || errno != EINTR) return std::nullopt;
    }
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error closes the pipe and sets it to -1, so later calls return an
    // empty string at once.
    if (n <= 0) {
      ::close(std::exchange(fd, -1));
      return std::string();
    }
    return std::string(buffer, static_cast<std::size_t>(n));
  }
}

// Never blocks. Returns the recorded end once there is one; a pid that is not positive gives
// whatever exit_ holds, and a still running process (waitpid 0) leaves exit_ unset.
std::optional<Exit> Child::try_wait() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    exit_ = exit_of(status);
  } else if (reaped < 0) {
    // Reaped elsewhere (a subreaper's wait for any child): it has ended, and
    // its pid may already be another process's.
    exit_ = Exit{};
  }
  return exit_;
}

// try_wait is checked before the time test, so a limit of 0 still reports a process that has
// already ended.
std::expected<Exit, std::string> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // A descriptor that becomes readable when the process ends wakes the wait
  // at once, which keeps the programs the benchmarks time from waiting for
  // a nap to end; short naps where the kernel has none.
  const int ended = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    if (auto exit = try_wait()) {
      if (ended >= 0) ::close(ended);
      return *exit;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (ended >= 0) {
      pollfd polled{ended, POLLIN, 0};
      ::poll(&polled, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(nap, left));
      // Naps double 1, 2, 4, 8 and 16 ms, then stay at 20 ms.
      nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
  }
  if (ended >= 0) ::close(ended);
  return std::unexpected(name_ + " still runs after " + std::to_string(limit.count()) + " ms");
}

// Sends SIGKILL (to the whole group when group_) and then waits, blocking; a waitpid error other
// than EINTR records an unknown end.
Exit Child::kill() {
  if (auto exit = try_wait()) return *exit;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      exit_ = Exit{};
      return *exit_;
    }
  }
  exit_ = exit_of(status);
  return *exit_;
}

// Refused once an end is recorded, so a pid that may now belong to another process is never
// signalled.
std::expected<void, std::string> Child::signal(int number) const {
  if (exit_ || pid_ <= 0) return std::unexpected(name_ + " has ended");
  if (::kill(group_ ? -pid_ : pid_, number) != 0) {
    return std::unexpected(name_ + ": " + error_text(errno));
  }
  return {};
}

// SIGCONT follows a delivered SIGTERM so that a stopped process resumes and acts on it; one still
// running after grace is killed.
Exit Child::stop(std::chrono::milliseconds grace) {
  if (signal(SIGTERM)) (void)signal(SIGCONT);
  if (auto exit = wait(grace)) return *exit;
  return kill();
}

}  // namespace tallowmarch::test
