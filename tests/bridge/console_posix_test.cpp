/*
 * Drives PosixConsole from both ends of a pseudo-terminal: the console works on the slave side
 * while the test plays the user on the master side. Terminal records the settings before any
 * console exists, and tests compare later readings with that record to see when key-by-key mode
 * begins and ends. Pipes take the terminal's place where the console must cope without one.
 * Signals go to a thread of the test itself during a run, and to a forked child where the signal
 * is expected to end the process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bridge/linux/console.h"

namespace stickbridge {
namespace {

// A terminal for the console to own: the test types on the master side.
class Terminal {
 public:
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process. The
  // settings are read here, before a console can touch them, so they serve as the baseline for
  // every later comparison.
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    tcgetattr(slave, &initial);
  }
  ~Terminal() {
    close(slave);
    close(master);
  }
  // Types keys and waits until the terminal holds them.
  void Type(const std::string& keys) {
    // Bytes already queued are counted first, so the wait below looks for growth and not for a
    // total.
    int before = 0;
    ioctl(slave, FIONREAD, &before);
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    // Polls about once a millisecond, 2000 times at most, so keys that never arrive fail the test
    // after a couple of seconds and don't hang it.
    for (int waited = 0; waited < 2000; ++waited) {
      int queued = 0;
      ioctl(slave, FIONREAD, &queued);
      if (queued >= before + static_cast<int>(keys.size())) return;
      usleep(1000);
    }
    FAIL() << "the terminal never got the keys";
  }
  // Settings belong to the terminal and not to a descriptor or process, so this also sees changes
  // made by a console in a forked child.
  termios Settings() const {
    termios now;
    tcgetattr(slave, &now);
    return now;
  }
  int master = -1;
  int slave = -1;
  termios initial;
};

// Compares field by field because a memcmp over the whole struct could trip on padding. The c_cc
// array must be included, since it holds VMIN and VTIME, which key-by-key mode changes.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(PosixConsoleRun, KeyByKeyModeLastsExactlyForTheKeyWatch) {
  Terminal terminal;
  ASSERT_NE(terminal.initial.c_lflag & ICANON, 0u) << "a new pty starts canonical";
  PosixConsole console(terminal.slave);

  console.BeginRun();
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial)) << "a run that never watches keys leaves them";
  console.BeginKeyWatch();
  const termios during = terminal.Settings();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  // With VMIN and VTIME both zero, a read returns at once even when no key is queued, so looking
  // for ESC can't hold up the run.
  EXPECT_EQ(during.c_cc[VMIN], 0);
  EXPECT_EQ(during.c_cc[VTIME], 0);
  EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C must still raise SIGINT";
  console.EndKeyWatch();
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
  console.EndRun();

  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(PosixConsoleRun, TheConsoleRestoresTheTerminalWhenDestroyedMidRun) {
  Terminal terminal;
  {
    // The inner scope destroys the console while the terminal is still open. Neither EndKeyWatch
    // nor EndRun is called, so the destructor alone must put the settings back.
    PosixConsole console(terminal.slave);
    console.BeginRun();
    console.BeginKeyWatch();
  }
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(PosixConsoleRun, EscapeEndsTheRunButArrowKeysDoNot) {
  Terminal terminal;
  PosixConsole console(terminal.slave);
  console.BeginRun();
  console.BeginKeyWatch();

  // The up and left arrow keys each send several bytes that begin with ESC. The second check shows
  // that no part of them is left behind to count as a press later.
  terminal.Type("\x1b[A\x1b[D");
  EXPECT_FALSE(console.EscPressed());
  EXPECT_FALSE(console.EscPressed());
  terminal.Type("\x1b");
  EXPECT_FALSE(console.EscPressed()) << "an ESC is the key only once nothing follows it";
  EXPECT_TRUE(console.EscPressed());
  console.EndRun();
}

TEST(PosixConsoleRun, KeysTypedBeforeTheRunAreNotPresses) {
  Terminal terminal;
  PosixConsole console(terminal.slave);
  // This ESC is queued before the key watch starts. Two checks follow because a lone ESC is
  // reported only on the second look, so one check would prove nothing.
  terminal.Type("\x1b\n");  // a canonical terminal counts keys as queued once the line ends
  console.BeginRun();
  console.BeginKeyWatch();
  EXPECT_FALSE(console.EscPressed());
  EXPECT_FALSE(console.EscPressed());
  console.EndRun();
}

TEST(PosixConsoleRun, WithoutATerminalThereIsNoEscape) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "\x1b", 1), 1);
  PosixConsole console(pipeEnds[0]);
  console.BeginRun();
  console.BeginKeyWatch();
  EXPECT_FALSE(console.EscPressed());
  EXPECT_FALSE(console.EscPressed());
  console.EndRun();
  char left;
  EXPECT_EQ(read(pipeEnds[0], &left, 1), 1) << "the key test must not consume piped input";
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, DuringTheRunItAsksForAStopAndCutsTheSleepShort) {
  Terminal terminal;
  PosixConsole console(terminal.slave);
  console.BeginRun();
  EXPECT_FALSE(console.StopRequested());

  // The signal is aimed at this very thread, so it interrupts the sleep. One sent to the whole
  // process could be delivered to the signalling thread instead.
  const pthread_t sleeper = pthread_self();
  const int signalNumber = GetParam();
  std::thread signaller([sleeper, signalNumber] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(sleeper, signalNumber);
  });
  const auto start = std::chrono::steady_clock::now();
  console.Sleep(20000);
  const auto slept = std::chrono::steady_clock::now() - start;
  signaller.join();

  EXPECT_TRUE(console.StopRequested());
  // The signal comes after about 50 ms, so the limit of 10 seconds leaves ample room for a slow
  // machine.
  EXPECT_LT(slept, std::chrono::seconds(10));
  console.EndRun();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(PosixConsoleSignals, OutsideTheRunASignalEndsTheProgramWithTheTerminalRestored) {
  Terminal terminal;
  // The signal must kill a whole process, so a child takes it. The pty outlives the child, which
  // lets the parent inspect the settings afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PosixConsole console(terminal.slave);
    console.Pause();  // waits for a key in key-by-key mode
    // Reached only if Pause returns, in which case the parent sees an ordinary exit and
    // WIFSIGNALED fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent.
    _exit(3);
  }
  // The child is waiting once the terminal has left canonical mode.
  for (int waited = 0; waited < 5000 && (terminal.Settings().c_lflag & ICANON) != 0; ++waited) usleep(1000);
  // Tells a real mode change from a loop that ran out of tries. SIGINT must arrive while the
  // settings are altered, or the restoring would go untested.
  ASSERT_EQ(terminal.Settings().c_lflag & ICANON, 0u);
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(PosixConsolePause, WaitsForOneKeyOnTheTerminal) {
  Terminal terminal;
  PosixConsole console(terminal.slave);
  // The key is typed only after canonical mode is off. It has no newline, so a canonical terminal
  // would hold it back from the reader.
  std::thread typist([&terminal] {
    for (int waited = 0; waited < 5000 && (terminal.Settings().c_lflag & ICANON) != 0; ++waited) usleep(1000);
    const char key = 'k';
    EXPECT_EQ(write(terminal.master, &key, 1), 1);
  });
  ::testing::internal::CaptureStdout();
  console.Pause();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  typist.join();

  EXPECT_EQ(printed, "Press any key to continue . . . \n");
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(PosixConsolePause, WithoutATerminalWaitsForTheEndOfInput) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "left over\n", 10), 10);
  // A pipe reports the end of input only when its last write end is closed, and that end is what
  // Pause waits for after the leftover line.
  close(pipeEnds[1]);
  PosixConsole console(pipeEnds[0]);
  ::testing::internal::CaptureStdout();
  console.Pause();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Press any key to continue . . . \n");
  close(pipeEnds[0]);
}

}  // namespace
}  // namespace stickbridge
