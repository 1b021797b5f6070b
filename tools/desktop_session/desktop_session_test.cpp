// A desktop session's display must answer every program that connects to it,
// also one that connects in the very moment the last program before it leaves.
// On a loaded machine the server takes both at once; a server that resets when
// its last client leaves drops the newcomer with the others, and the program's
// XOpenDisplay fails ("cannot open the display"). Run inside
// tools/desktop_session.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Last: its macros (None, Bool, Status) clash with names of the headers above.
#include <X11/Xlib.h>

namespace {

// A client of the display without Xlib, so that it can leave while the
// server is stopped (XCloseDisplay waits for the server's answer): a
// connection to the server's socket that has made the X connection set-up.
// Its file descriptor, or -1.
int connect_raw(const std::string& display) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The abstract socket the server listens on beside /tmp/.X11-unix/X<n>.
  const std::string path = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  // Little-endian byte order, protocol 11.0, no authorisation.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  unsigned char answer = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      write(fd, setup, sizeof setup) != sizeof setup || read(fd, &answer, 1) != 1 || answer != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

// The X server's process, from the credentials of the connection's peer.
pid_t server_of(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

TEST(DesktopSession, AProgramConnectingAsTheLastOneLeavesIsAnswered) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "run it inside tools/desktop_session.sh";
  // Each round leaves the newcomer to chance without the mend: about half of
  // them were dropped, so twenty rounds show it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int last = connect_raw(display);
    ASSERT_GE(last, 0) << "the display did not accept a connection";
    const pid_t server = server_of(last);
    ASSERT_GT(server, 0);
    // Stopped, the server sees the leave and the newcomer together.
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    close(last);
    Display* next = nullptr;
    std::thread connecting([&] { next = XOpenDisplay(display); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(server, SIGCONT);
    connecting.join();
    ASSERT_NE(next, nullptr) << "the display dropped a program that connected as the last one left";
    XCloseDisplay(next);
  }
}

}  // namespace
