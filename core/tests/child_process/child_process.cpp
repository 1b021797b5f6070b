/*
 * Holds the parts of child-process handling that work the same on every platform: checking a
 * command before it starts, describing how a child ended, moving ownership, buffered reads and the
 * run helper. Every read goes through pending_. next hands out the bytes that read_line left over
 * before asking receive for more, so both read forms and read_line can be mixed on one pipe. run
 * starts a Child and drains standard error on a second thread while it drains standard output,
 * then waits for the exit. All of this runs against one deadline, and the child is killed if any
 * part of it runs out.
 */
#include "child_process.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace tallowmarch::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a deadline already past gives a zero wait, never a negative one.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// An exit code is reported first, then a kill, then a signal.
std::string Exit::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (killed) return "killed";
  if (signal != 0) return "signal " + std::to_string(signal);
  return "an unknown end";
}

Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

// release runs first, so a process this object already holds is killed and closed before it is
// overwritten. The self-move check keeps release from killing the process being moved.
// take_process leaves other holding nothing for its destructor to end.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pending_ = std::move(other.pending_);
    exit_ = other.exit_;
    name_ = std::move(other.name_);
    take_process(other);
  }
  return *this;
}

Child::~Child() {
  release();
}

std::unexpected<std::string> Child::cannot_start(const std::string& program,
                                                 const std::string& why) {
  return std::unexpected("cannot start " + program + ": " + why);
}

std::optional<std::string> Child::misuse(const Command& command) {
  using Kind = Stream::Kind;
  // This check comes before wrong is used, because wrong reads argv[0].
  if (command.argv.empty()) return "no program to start";
  const auto wrong = [&](const std::string& why) {
    return cannot_start(command.argv[0], why).error();
  };
  // output accepts any kind but Text and Output, which are the only kinds not valid for standard
  // output. Standard input may not be Capture or Output, and standard error may not be Text.
  const auto output = [](Kind kind) { return kind != Kind::Text && kind != Kind::Output; };
  if (command.in.kind() == Kind::Capture || command.in.kind() == Kind::Output ||
      !output(command.out.kind()) || command.err.kind() == Kind::Text) {
    return wrong("a stream is connected the wrong way round");
  }
  // The input is written whole at the start, before anything reads it: no
  // more than an empty pipe holds.
  if (command.in.bytes().size() > 64 * 1024) return wrong("the input is too long");
#if !defined(_WIN32)
  // Descriptors 0 to 2 are the standard streams, so the extra pipe must use 3 or above.
  if (command.extra_output >= 0 && command.extra_output <= 2) {
    return wrong("the further output must be descriptor 3 or above");
  }
#endif
  return std::nullopt;
}

std::string Child::read(Pipe pipe) {
  // Relies on a wait with no limit always yielding a value, empty at the end of the stream.
  return *next(pipe, std::nullopt);
}

std::optional<std::string> Child::read(Pipe pipe, std::chrono::milliseconds limit) {
  return next(pipe, limit);
}

std::optional<std::string> Child::next(Pipe pipe, std::optional<std::chrono::milliseconds> limit) {
  std::string& pending = pending_[static_cast<std::size_t>(pipe)];
  // exchange returns the pending bytes and empties the buffer, so they are handed out once and
  // before anything new from the pipe.
  if (!pending.empty()) return std::exchange(pending, {});
  return receive(pipe, limit);
}

std::expected<std::string, std::string> Child::read_line(Pipe pipe,
                                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string& pending = pending_[static_cast<std::size_t>(pipe)];
  std::string line;
  for (;;) {
    // With "ab\ncd" pending, the call returns "ab" and keeps "cd".
    if (const auto end = pending.find('\n'); end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    // Each receive gets only what remains of one deadline, so repeated partial reads share the
    // limit.
    auto got = receive(pipe, left_until(deadline));
    if (!got) return std::unexpected(name_ + " wrote no whole line within the time");
    // An empty result from receive means the stream has ended.
    if (got->empty()) return std::unexpected(name_ + "'s output ended before a whole line");
    pending += *got;
  }
}

std::expected<Run, std::string> run(const Command& command, std::chrono::milliseconds limit) {
  auto child = Child::start(command);
  if (!child) return std::unexpected(child.error());
  const auto deadline = Clock::now() + limit;
  Run result;
  // Both streams are read as they come, so that neither pipe fills and
  // stalls the program while the other is waited on.
  const auto collect = [&](Pipe pipe, std::string& into) {
    for (;;) {
      auto got = child->read(pipe, left_until(deadline));
      // Returns true when the stream ended and false when the time ran out.
      if (!got || got->empty()) return got.has_value();
      into += *got;
    }
  };
  // The flags start true, so a stream that is not captured counts as ended.
  bool out_ended = true;
  bool err_ended = true;
  {
    // The jthread joins at the end of this block, so both streams are drained or timed out before
    // the wait.
    std::jthread err_reader;
    if (command.err.kind() == Stream::Kind::Capture) {
      err_reader = std::jthread([&] { err_ended = collect(Pipe::Err, result.err); });
    }
    if (command.out.kind() == Stream::Kind::Capture) out_ended = collect(Pipe::Out, result.out);
  }
  auto exit = child->wait(left_until(deadline));
  if (!exit || !out_ended || !err_ended) {
    // Any shortfall kills the child, and the error shows standard output followed by standard
    // error, as far as each was read.
    child->kill();
    return std::unexpected(command.argv[0] + " had not ended after " +
                           std::to_string(limit.count()) + " ms; it wrote: " + result.out +
                           result.err);
  }
  result.exit = *exit;
  return result;
}

}  // namespace tallowmarch::test
