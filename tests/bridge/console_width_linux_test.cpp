// How wide the Linux console says its terminal is: asked of the terminal
// once, then again only after the window changed size (SIGWINCH), so that
// a drawing of the view costs no system call while nothing changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bridge/linux/console.h"

namespace stickbridge {
namespace {

// A pty whose window the test sizes; the console writes to its slave.
class Window {
 public:
  Window() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Window() {
    close(slave);
    close(master_);
  }
  // Sizes the window; the kernel signals only a foreground job of the
  // terminal, which this process is not, so the signal is sent by hand
  // where the test wants it.
  void Size(int columns) const {
    const winsize size = {24, static_cast<unsigned short>(columns), 0, 0};
    ioctl(master_, TIOCSWINSZ, &size);
  }

  int slave = -1;

 private:
  int master_ = -1;
};

TEST(LinuxConsoleWidth, IsAskedOnceAndAgainOnlyAfterAResize) {
  Window window;
  window.Size(37);
  LinuxConsole console(window.slave, window.slave, window.slave);
  EXPECT_EQ(console.ColumnsWide(), 37);
  // Resized without the signal: the console does not ask again.
  window.Size(52);
  EXPECT_EQ(console.ColumnsWide(), 37);
  EXPECT_EQ(console.ColumnsWide(), 37);
  raise(SIGWINCH);
  EXPECT_EQ(console.ColumnsWide(), 52);
  window.Size(20);
  raise(SIGWINCH);
  raise(SIGWINCH);
  EXPECT_EQ(console.ColumnsWide(), 20);
  window.Size(90);
  EXPECT_EQ(console.ColumnsWide(), 20);
}

TEST(LinuxConsoleWidth, IsNotKnownBeforeTheWindowHasASize) {
  Window window;
  LinuxConsole console(window.slave, window.slave, window.slave);
  EXPECT_EQ(console.ColumnsWide(), 0) << "a new pty's window is 0 by 0";
}

TEST(LinuxConsoleWidth, IsNotKnownOffATerminal) {
  Window window;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  {
    LinuxConsole console(window.slave, pipeEnds[1], window.slave);
    EXPECT_EQ(console.ColumnsWide(), 0);
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

// Outside the console the signal keeps its default, which does nothing.
TEST(LinuxConsoleWidth, TheResizeSignalIsTheConsolesOnlyWhileItLives) {
  struct sigaction before = {};
  sigaction(SIGWINCH, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  {
    Window window;
    LinuxConsole console(window.slave, window.slave, window.slave);
    struct sigaction during = {};
    sigaction(SIGWINCH, nullptr, &during);
    EXPECT_NE(during.sa_flags & SA_RESTART, 0) << "a resize fails no read or write";
  }
  struct sigaction after = {};
  sigaction(SIGWINCH, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace stickbridge
