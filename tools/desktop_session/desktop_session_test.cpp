// A desktop session's display must answer every program that connects to it,
// also one that connects in the very moment the last program before it leaves.
// On a loaded machine the server takes both at once; a server that resets when
// its last client leaves drops the newcomer with the others, and the program's
// XOpenDisplay fails ("cannot open the display"). Run inside
// tools/desktop_session.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Last: its macros (None, Bool, Status) clash with names of the headers above.
#include <X11/Xlib.h>

namespace {

// The X server's process, from the credentials of the connection's peer.
pid_t server_of(Display* display) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

TEST(DesktopSession, AProgramConnectingAsTheLastOneLeavesIsAnswered) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run it inside tools/desktop_session.sh";
  // Each round leaves the newcomer to chance without the mend: about half of
  // them were dropped, so twenty rounds show it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Display* last = XOpenDisplay(nullptr);
    ASSERT_NE(last, nullptr);
    const pid_t server = server_of(last);
    ASSERT_GT(server, 0);
    // Stopped, the server sees the leave and the newcomer together. The last
    // one leaves by closing its connection (XCloseDisplay would wait for the
    // stopped server's answer); its Display is left unfreed.
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    shutdown(ConnectionNumber(last), SHUT_RDWR);
    Display* next = nullptr;
    std::thread connecting([&] { next = XOpenDisplay(nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(server, SIGCONT);
    connecting.join();
    ASSERT_NE(next, nullptr) << "the display dropped a program that connected as the last one left";
    XCloseDisplay(next);
  }
}

}  // namespace
