// Starting other programs, against a real one: programs/child_probe.cpp.

#include "child_process.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer_program.hpp"
#include "tempdir.hpp"

namespace tallowmarch::test {
namespace {

using namespace std::chrono_literals;

// On Windows the probe is found next to this test program; elsewhere its path is CHILD_PROBE.
std::string probe() {
#if defined(_WIN32)
  return beside_this_program("child_probe.exe").string();
#else
  return CHILD_PROBE;
#endif
}

// The probe doing `what`, its standard output captured.
Command probing(std::vector<std::string> what) {
  what.insert(what.begin(), probe());
  return {.argv = std::move(what), .out = Stream::capture()};
}

// Turns a failed start or an unsuccessful end into the returned text, so a single EXPECT_EQ shows
// what went wrong.
std::string output_of(const Command& command) {
  auto ran = run(command);
  if (!ran) return "failed: " + ran.error();
  if (!ran->exit.success()) return "ended with " + ran->exit.describe() + ": " + ran->out;
  return ran->out;
}

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAre) {
  // What a shell or a command line would split, expand or unquote.
  std::vector<std::string> args = {"two words", "",         "'single'", "\"double\"",
                                   "$HOME",     "; exit 3", "a\\",      "b\\\\\"c",
                                   "*",         "|",        "%PATH%"};
#if !defined(_WIN32)
  // A narrow main on Windows sees its arguments in the system's code page.
  args.push_back("é");
#endif
  auto command = probing({"args"});
  std::string expected;
  for (const auto& arg : args) {
    command.argv.push_back(arg);
    // The probe prints each argument in brackets on its own line, so the empty argument shows as
    // [].
    expected += "[" + arg + "]\n";
  }
  EXPECT_EQ(output_of(command), expected);
}

TEST(ChildProcess, EnvironmentChangesAndTheRestIsInherited) {
#if defined(_WIN32)
  // Set in this process so that each child inherits them unless changes say otherwise.
  _putenv_s("TALLOWMARCH_PROBE_KEPT", "kept");
  _putenv_s("TALLOWMARCH_PROBE_GONE", "there");
#else
  ::setenv("TALLOWMARCH_PROBE_KEPT", "kept", 1);
  ::setenv("TALLOWMARCH_PROBE_GONE", "there", 1);
#endif
  const std::map<std::string, std::optional<std::string>> changes = {
      {"TALLOWMARCH_PROBE_SET", "a value = with signs"}, {"TALLOWMARCH_PROBE_GONE", std::nullopt}};
  const std::pair<const char*, const char*> cases[] = {
      {"TALLOWMARCH_PROBE_SET", "a value = with signs\n"},
      {"TALLOWMARCH_PROBE_GONE", "(unset)\n"},
      {"TALLOWMARCH_PROBE_KEPT", "kept\n"},
  };
  for (const auto& [name, expected] : cases) {
    auto command = probing({"env", name});
    command.env = changes;
    EXPECT_EQ(output_of(command), expected) << name;
  }
  // Without changes the removed variable is back: changes reach only the child they were given to.
  EXPECT_EQ(output_of(probing({"env", "TALLOWMARCH_PROBE_GONE"})), "there\n");
}

TEST(ChildProcess, RunsInTheFolderItIsGiven) {
  TempDir dir;
  auto command = probing({"folder"});
  command.folder = dir.path();
  std::string shown = output_of(command);
  ASSERT_TRUE(shown.ends_with("\n")) << shown;
  shown.pop_back();
  // Compares as the same file rather than the same text, since the child may report the folder in
  // another spelling.
  EXPECT_TRUE(std::filesystem::equivalent(shown, dir.path())) << shown;
}

TEST(ChildProcess, StreamsGoWhereTheyAreSent) {
  TempDir dir;
  const auto log = dir / "log";

  auto merged = probing({"both"});
  merged.err = Stream::to_output();
  // Sent to output, standard error keeps its place among standard output's lines.
  EXPECT_EQ(output_of(merged), "out 1\nerr 1\nout 2\n");

  auto apart = probing({"both"});
  apart.err = Stream::capture();
  auto ran = run(apart);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "out 1\nout 2\n");
  EXPECT_EQ(ran->err, "err 1\n");

  auto quiet = probing({"both"});
  quiet.out = Stream::null();
  quiet.err = Stream::null();
  ran = run(quiet);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->exit.success());
  EXPECT_EQ(ran->out + ran->err, "");

  // Appended: the second run adds to the first.
  auto logged = probing({"both"});
  logged.out = Stream::append_to(log);
  logged.err = Stream::to_output();
  ASSERT_TRUE(run(logged));
  ASSERT_TRUE(run(logged));
  // The file is appended to, so two runs leave the three lines twice.
  EXPECT_EQ(read_file(log), "out 1\nerr 1\nout 2\nout 1\nerr 1\nout 2\n");

  auto fed = probing({"cat"});
  fed.in = Stream::text("line one\nno line feed");
  EXPECT_EQ(output_of(fed), "line one\nno line feed");
  fed.in = Stream::null();
  // Null input gives the child end of file at once.
  EXPECT_EQ(output_of(fed), "");
}

TEST(ChildProcess, BothStreamsAreReadWhileItRuns) {
  // Far more than a pipe holds, on standard error first: a reader that
  // waited for standard output alone would never see it end.
  auto command = probing({"flood", "1000000"});
  command.err = Stream::capture();
  auto ran = run(command, 60s);
  ASSERT_TRUE(ran) << ran.error().substr(0, 200);
  EXPECT_EQ(ran->out.size(), 1'000'000u);
  EXPECT_EQ(ran->err.size(), 1'000'000u);
}

TEST(ChildProcess, HowItEnded) {
  auto ran = run({.argv = {probe(), "exit", "3"}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit.code, 3);
  EXPECT_FALSE(ran->exit.success());
  EXPECT_FALSE(ran->exit.killed);
  EXPECT_EQ(ran->exit.describe(), "exit code 3");

  auto sleeper = Child::start({.argv = {probe(), "sleep"}});
  ASSERT_TRUE(sleeper) << sleeper.error();
  // try_wait returns nothing for a running process without blocking.
  EXPECT_FALSE(sleeper->try_wait());
  auto waited = sleeper->wait(50ms);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().find("still runs"), std::string::npos) << waited.error();
  const Exit killed = sleeper->kill();
  EXPECT_TRUE(killed.killed);
  // A killed process has no exit code, only killed set.
  EXPECT_FALSE(killed.code);
  EXPECT_EQ(sleeper->try_wait()->killed, true);
  // Once ended, a kill changes nothing.
  EXPECT_TRUE(sleeper->kill().killed);
}

TEST(ChildProcess, FailuresAreValuesThatSayWhatFailed) {
  auto missing = run({.argv = {"tallowmarch-no-such-program"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot start tallowmarch-no-such-program: "), std::string::npos)
      << missing.error();

  // A command with no argv, with standard input captured, or with standard output sent to output
  // is refused without starting anything.
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(run({.argv = {probe(), "cat"}, .in = Stream::capture()}));
  EXPECT_FALSE(run({.argv = {probe(), "cat"}, .out = Stream::to_output()}));
  TempDir dir;
  auto unwritable = run({.argv = {probe(), "both"}, .out = Stream::append_to(dir / "no" / "log")});
  ASSERT_FALSE(unwritable);
  EXPECT_NE(unwritable.error().find("log"), std::string::npos) << unwritable.error();

  // Still running at the limit: killed, and what it wrote shown.
  auto late = run({.argv = {probe(), "sleep"}, .out = Stream::capture()}, 100ms);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("had not ended after 100 ms"), std::string::npos) << late.error();
}

TEST(ChildProcess, OutputIsReadWhileItRuns) {
  auto child = Child::start(probing({"sleep"}));
  ASSERT_TRUE(child) << child.error();
  // Nothing within 50 ms gives nullopt, unlike the empty string a pipe at its end gives.
  EXPECT_EQ(child->read(Pipe::Out, 50ms), std::nullopt);
  child->kill();
  EXPECT_EQ(child->read(Pipe::Out), "");

  auto talker = probing({"args", "one", "two"});
  talker.in = Stream::null();
  child = Child::start(talker);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->read_line(Pipe::Out, 10s), "[one]");
  EXPECT_EQ(child->read_line(Pipe::Out, 10s), "[two]");
  auto after = child->read_line(Pipe::Out, 10s);
  // read_line fails when the pipe ends with no further complete line.
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().find("ended before a whole line"), std::string::npos) << after.error();
  EXPECT_EQ(child->wait(10s)->code, 0);
}

#if !defined(_WIN32)

TEST(ChildProcess, AFurtherDescriptorIsAPipeOfItsOwn) {
  auto child = Child::start({.argv = {probe(), "fd", "3"}, .extra_output = 3});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->read_line(Pipe::Extra, 10s), "on 3");
  EXPECT_TRUE(child->wait(10s)->success());
  // Descriptor 1 is standard output, so it cannot also be the extra pipe.
  EXPECT_FALSE(Child::start({.argv = {probe(), "fd", "1"}, .extra_output = 1}));
}

TEST(ChildProcess, ASessionOfItsOwnAndSignals) {
  auto child = Child::start({.argv = {probe(), "sleep"}, .new_session = true});
  ASSERT_TRUE(child) << child.error();
  // POSIX_SPAWN_SETSID makes both the session id and the process group id equal the child's pid.
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  ASSERT_TRUE(child->signal(SIGSTOP));
  // A stopped child still ends when asked to.
  const Exit stopped = child->stop(10s);
  EXPECT_EQ(stopped.signal, SIGTERM);
  EXPECT_FALSE(child->signal(SIGTERM));
}

TEST(ChildProcess, AChildGoneOutOfScopeIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = Child::start({.argv = {probe(), "sleep"}});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  // ECHILD shows that leaving scope both killed and reaped the child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, AChildReapedElsewhereIsNeverSignalledAgain) {
  auto child = Child::start({.argv = {probe(), "exit", "0"}});
  ASSERT_TRUE(child) << child.error();
  int status = 0;
  // Reaped here, so the child's own waitpid fails and try_wait records an unknown end.
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
  // Its pid may be another process's by now: it has ended, how is unknown.
  const auto exit = child->try_wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->describe(), "an unknown end");
  EXPECT_FALSE(child->signal(SIGTERM));
}

#endif

}  // namespace
}  // namespace tallowmarch::test
