/*
 * Starts a peer program directly with its arguments, waits for it, and returns its exit code and
 * combined output as a PeerRun. Standard output is captured and standard error is sent into the
 * same capture. On Windows the program is `name`.exe in the test program's own folder. Elsewhere
 * the bare name goes in as argv[0].
 */
#include "peer_program.hpp"

#include <filesystem>

#include "child_process.hpp"

#if defined(_WIN32)
#include "platform/win32.hpp"
#endif

namespace tallowmarch::test {

#if defined(_WIN32)
std::filesystem::path beside_this_program(std::string_view name) {
  // GetModuleFileNameW returns how many characters it wrote, so the resize cuts the MAX_PATH
  // buffer down to the path itself.
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path() / platform::win32::widen(name);
}
#endif

PeerRun run_peer(std::string_view name, const std::vector<std::string>& args) {
#if defined(_WIN32)
  std::vector<std::string> argv{
      platform::win32::narrow(beside_this_program(std::string(name) + ".exe").native())};
#else
  std::vector<std::string> argv{std::string(name)};
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  PeerRun peer;
  // Sending err to the output stream merges standard error into the captured text in the order it
  // was written, as PeerRun::output promises.
  auto ran = run({.argv = std::move(argv), .out = Stream::capture(), .err = Stream::to_output()});
  // A failed start keeps exit_code at -1 and puts the error text in output, so a failing test
  // shows why.
  if (!ran) {
    peer.output = ran.error();
    return peer;
  }
  // A run that ended without an exit code also reads as -1.
  peer.exit_code = ran->exit.code.value_or(-1);
  peer.output = std::move(ran->out);
  return peer;
}

}  // namespace tallowmarch::test
