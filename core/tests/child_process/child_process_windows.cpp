/*
 * Starts, feeds, reads, waits for and ends child processes on Windows through CreateProcessW.
 * Child::start builds the child's three standard handles with a Launch, which owns every handle
 * made until the process exists, quotes argv into one command line, and builds a changed
 * environment block when asked. This process's pipe ends then move into pipes_, whose third slot
 * is always null here, and any standard input text is written. try_wait, wait and kill wait on the
 * process handle and record the end in exit_, with terminated_ marking an end that
 * TerminateProcess caused so that it is reported as killed.
 */
#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <system_error>
#include <utility>

#include "child_process.hpp"
#include "platform/win32.hpp"

namespace tallowmarch::test {

namespace {

using Clock = std::chrono::steady_clock;
using platform::win32::widen;

// The exit code a kill gives.
constexpr UINT kKilledCode = 137;

std::string error_text(DWORD number) {
  return std::system_category().message(static_cast<int>(number));
}

HANDLE as_handle(void* handle) {
  return static_cast<HANDLE>(handle);
}

// One argument of a command line as the C runtime splits it again: quoted,
// with the backslashes before a quote (or before the closing quote) doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, L'\\');
  line.push_back(L'"');
}

// std::ranges::equal also compares lengths, so a name never matches a longer or shorter one.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) {
    return std::towupper(static_cast<wint_t>(x)) == std::towupper(static_cast<wint_t>(y));
  });
}

// This process's environment block with `changes` made; variable names
// compare without regard to case, as Windows has them.
std::wstring environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::wstring block;
  wchar_t* own = ::GetEnvironmentStringsW();
  // The block is a run of null-terminated entries that ends with an empty one.
  for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names may start with "=" (the current folders of drives).
    const std::wstring_view name = text.substr(0, text.find(L'=', 1));
    const bool changed = std::ranges::any_of(
        changes, [&](const auto& change) { return same_name(name, widen(change.first)); });
    if (!changed) block.append(text).push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(own);
  for (const auto& [name, value] : changes) {
    if (value) block.append(widen(name + "=" + *value)).push_back(L'\0');
  }
  // The final null ends the block.
  block.push_back(L'\0');
  return block;
}

// The handles of a start, released whichever way it goes.
struct Launch {
  // Every handle made with this can be inherited; connect removes inheritance from this process's
  // pipe ends.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The child's ends, which it inherits.
  std::vector<HANDLE> theirs;
  // This process's ends, handed to the child object once it runs.
  std::vector<HANDLE> ours;

  Launch() = default;
  ~Launch() {
    for (HANDLE handle : theirs) ::CloseHandle(handle);
    for (HANDLE handle : ours) ::CloseHandle(handle);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::expected<HANDLE, std::string> open(const wchar_t* path, DWORD access, DWORD disposition,
                                          const std::string& shown) {
    // With OPEN_ALWAYS and FILE_APPEND_DATA an absent file is created and every write goes to its
    // end, so repeated runs add to it.
    HANDLE handle = ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return std::unexpected(shown + ": " + error_text(::GetLastError()));
    }
    theirs.push_back(handle);
    return handle;
  }

  // The child's end for its `stream` (standard input when `input`), and
  // this process's end of a pipe in `mine`.
  std::expected<HANDLE, std::string> connect(const Stream& stream, bool input, DWORD standard,
                                             HANDLE output, HANDLE& mine) {
    switch (stream.kind()) {
      case Stream::Kind::Inherit:
        // With STARTF_USESTDHANDLES every standard handle must be given, so Inherit passes this
        // process's own.
        return ::GetStdHandle(standard);
      case Stream::Kind::Null:
        return open(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, OPEN_EXISTING, "NUL");
      case Stream::Kind::Output:
        // start passes a handle here only for standard error, so Output gives it standard output's
        // handle.
        return output;
      case Stream::Kind::File:
        return input ? open(stream.file().c_str(), GENERIC_READ, OPEN_EXISTING,
                            stream.file().string())
                     : open(stream.file().c_str(), FILE_APPEND_DATA, OPEN_ALWAYS,
                            stream.file().string());
      case Stream::Kind::Capture:
      case Stream::Kind::Text: {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inheritable, 64 * 1024)) {
          return std::unexpected("pipe: " + error_text(::GetLastError()));
        }
        mine = input ? write_end : read_end;
        HANDLE child_end = input ? read_end : write_end;
        ours.push_back(mine);
        theirs.push_back(child_end);
        ::SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
        return child_end;
      }
    }
    return ::GetStdHandle(standard);
  }
};

}  // namespace

std::expected<Child, std::string> Child::start(const Command& command) {
  if (auto wrong = misuse(command)) return std::unexpected(*wrong);
  const std::string& program = command.argv[0];

  Launch launch;
  HANDLE input = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Makes the child use the three handles set below instead of its own.
  startup.dwFlags = STARTF_USESTDHANDLES;
  auto in_end = launch.connect(command.in, true, STD_INPUT_HANDLE, nullptr, input);
  if (!in_end) return cannot_start(program, in_end.error());
  auto out_end = launch.connect(command.out, false, STD_OUTPUT_HANDLE, nullptr, out);
  if (!out_end) return cannot_start(program, out_end.error());
  // Passing out_end lets Output on standard error mean the very handle standard output got.
  auto err_end = launch.connect(command.err, false, STD_ERROR_HANDLE, *out_end, err);
  if (!err_end) return cannot_start(program, err_end.error());
  startup.hStdInput = *in_end;
  startup.hStdOutput = *out_end;
  startup.hStdError = *err_end;

  std::wstring line;
  for (const auto& arg : command.argv) append_argument(line, widen(arg));
  // A bare name is looked up as Windows does; a path is run as it is.
  const std::wstring path = widen(program);
  // A name without \, / or : goes only in the command line, with no application name, so
  // CreateProcessW searches for it; otherwise path names the program directly.
  const bool bare = program.find_first_of("\\/:") == std::string::npos;
  std::wstring environment;
  DWORD flags = 0;
  if (!command.env.empty()) {
    environment = environment_with(command.env);
    // The block is built from wide characters, which this flag declares.
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION info{};
  // TRUE lets the child inherit the inheritable handles, which is how it gets its ends from
  // theirs.
  if (!::CreateProcessW(bare ? nullptr : path.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        command.folder.empty() ? nullptr : command.folder.c_str(), &startup,
                        &info)) {
    return cannot_start(program, error_text(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  Child child;
  child.name_ = program;
  child.process_ = info.hProcess;
  // The pipes' ends now belong to the child object.
  launch.ours.clear();
  child.pipes_ = {out, err, nullptr};
  if (input != nullptr) {
    const std::string& bytes = command.in.bytes();
    DWORD written = 0;
    // Empty text skips WriteFile and counts as fully written; otherwise every byte must have been
    // written.
    const bool whole =
        bytes.empty() ||
        (::WriteFile(input, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size());
    ::CloseHandle(input);
    if (!whole) return std::unexpected(program + ": its input could not be written");
  }
  return child;
}

// Leaves `other` with no process and null pipes, so its release closes nothing this object now
// owns.
void Child::take_process(Child& other) noexcept {
  process_ = std::exchange(other.process_, nullptr);
  pipes_ = std::exchange(other.pipes_, {});
  terminated_ = other.terminated_;
}

// A process with no recorded end is killed first, then its handle and each remaining pipe are
// closed.
void Child::release() {
  if (process_ != nullptr) {
    if (!exit_) kill();
    ::CloseHandle(as_handle(std::exchange(process_, nullptr)));
  }
  for (void*& pipe : pipes_) {
    if (pipe != nullptr) ::CloseHandle(as_handle(std::exchange(pipe, nullptr)));
  }
}

std::optional<std::string> Child::receive(Pipe pipe,
                                          std::optional<std::chrono::milliseconds> limit) {
  void*& handle = pipes_[static_cast<std::size_t>(pipe)];
  if (handle == nullptr) return std::string();
  if (limit) {
    // Anonymous pipes have no waiting with a time limit: what is there is
    // looked at every millisecond.
    const auto deadline = Clock::now() + *limit;
    for (;;) {
      DWORD available = 0;
      // A failed peek, as on a pipe whose writer has closed, also leaves the loop, so the ReadFile
      // below finds the end and closes the pipe.
      if (!::PeekNamedPipe(as_handle(handle), nullptr, 0, nullptr, &available, nullptr) ||
          available > 0) {
        break;
      }
      // The deadline is tested after each peek, so a limit of 0 still looks once.
      if (Clock::now() >= deadline) return std::nullopt;
      ::Sleep(1);
    }
  }
  char buffer[4096];
  DWORD n = 0;
  // A failed read or 0 bytes means the pipe has ended, and it is closed so later calls return an
  // empty string at once.
  if (!::ReadFile(as_handle(handle), buffer, sizeof buffer, &n, nullptr) || n == 0) {
    ::CloseHandle(as_handle(std::exchange(handle, nullptr)));
    return std::string();
  }
  return std::string(buffer, n);
}

std::optional<Exit> Child::try_wait() {
  if (exit_ || process_ == nullptr) return exit_;
  // A zero timeout tests without blocking whether the process has ended.
  if (::WaitForSingleObject(as_handle(process_), 0) != WAIT_OBJECT_0) return std::nullopt;
  Exit exit;
  DWORD code = 0;
  // After a kill the exit code is not read, so code stays empty and killed is set; if
  // GetExitCodeProcess fails, code also stays empty.
  if (terminated_) {
    exit.killed = true;
  } else if (::GetExitCodeProcess(as_handle(process_), &code)) {
    exit.code = static_cast<int>(code);
  }
  exit_ = exit;
  return exit_;
}

std::expected<Exit, std::string> Child::wait(std::chrono::milliseconds limit) {
  if (process_ != nullptr && !exit_) {
    ::WaitForSingleObject(as_handle(process_), static_cast<DWORD>(std::clamp<long long>(
                                                   limit.count(), 0, INFINITE - 1)));
  }
  if (auto exit = try_wait()) return *exit;
  return std::unexpected(name_ + " still runs after " + std::to_string(limit.count()) + " ms");
}

Exit Child::kill() {
  if (auto exit = try_wait()) return *exit;
  // Fails when the process has ended on its own in the meantime.
  terminated_ = ::TerminateProcess(as_handle(process_), kKilledCode) != 0;
  ::WaitForSingleObject(as_handle(process_), INFINITE);
  if (auto exit = try_wait()) return *exit;
  return Exit{};
}

}  // namespace tallowmarch::test
