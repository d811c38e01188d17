#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/linux/console.h"
#include "bridge/linux/line_output.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_text.h"

namespace stickbridge {
namespace {

using testing::ChildProcess;

// A terminal for the console to own: the test types on the master side.
class Terminal {
 public:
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
    int before = 0;
    ioctl(slave, FIONREAD, &before);
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    for (int waited = 0; waited < 2000; ++waited) {
      int queued = 0;
      ioctl(slave, FIONREAD, &queued);
      if (queued >= before + static_cast<int>(keys.size())) return;
      usleep(1000);
    }
    FAIL() << "the terminal never got the keys";
  }
  termios Settings() const {
    termios now;
    tcgetattr(slave, &now);
    return now;
  }
  int master = -1;
  int slave = -1;
  termios initial;
};

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool KeyByKey(const termios& settings) { return (settings.c_lflag & (ICANON | ECHO)) == 0; }

// Waits (bounded) until the terminal's mode is as asked.
bool AwaitMode(const Terminal& terminal, bool keyByKey) {
  for (int waited = 0; waited < 5000; ++waited) {
    if (KeyByKey(terminal.Settings()) == keyByKey) return true;
    usleep(1000);
  }
  return false;
}

// How a child process ended.
struct Ending {
  bool exited;
  int code;  // the exit status, or the signal that ended it
};

constexpr Ending kExitedWithZero{true, 0};
constexpr Ending kStillRunning{false, -1};

bool operator==(const Ending& a, const Ending& b) { return a.exited == b.exited && a.code == b.code; }
void PrintTo(const Ending& ending, std::ostream* out) {
  if (ending.code == -1) {
    *out << "still running";
    return;
  }
  *out << (ending.exited ? "exit " : "signal ") << ending.code;
}

// Waits for a child, killing it after the timeout; a child that had to be
// killed is still running.
Ending AwaitChild(ChildProcess& child, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  if (child.Wait(timeout) < 0) {
    child.Signal(SIGKILL);
    child.WaitToEnd();
    return kStillRunning;
  }
  if (child.EndedBySignal()) return Ending{false, WTERMSIG(child.WaitStatus())};
  return Ending{true, child.ExitCode()};
}

// Runs work in a child process, so that a console which blocks or dies
// cannot take the test with it; exit 0 when work returns.
ChildProcess StartChild(const std::function<void()>& work) {
  return ChildProcess::Running([&work] {
    // Its own process group, which job control stops (an orphaned one it
    // would not), and no core file for a signal that dumps one.
    setpgid(0, 0);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGPIPE, SIG_DFL);
    work();
    return 0;
  });
}

// How work, run in a child process of its own, ends.
Ending EndingOf(const std::function<void()>& work) {
  ChildProcess child = StartChild(work);
  return AwaitChild(child);
}

TEST(LinuxConsoleRun, KeyByKeyModeLastsExactlyForTheKeyWatch) {
  Terminal terminal;
  ASSERT_NE(terminal.initial.c_lflag & ICANON, 0u) << "a new pty starts canonical";
  LinuxConsole console(terminal.slave);

  console.BeginRun();
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial)) << "a run that never watches keys leaves them";
  console.BeginKeyWatch();
  EXPECT_TRUE(console.KeyWatchNeedsPasses()) << "a terminal's ESC is seen only by testing for it";
  const termios during = terminal.Settings();
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(during.c_cc[VMIN], 0);
  EXPECT_EQ(during.c_cc[VTIME], 0);
  EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C must still raise SIGINT";
  console.EndKeyWatch();
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
  console.EndRun();

  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(LinuxConsoleRun, TheConsoleRestoresTheTerminalWhenDestroyedMidRun) {
  Terminal terminal;
  {
    LinuxConsole console(terminal.slave);
    console.BeginRun();
    console.BeginKeyWatch();
  }
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(LinuxConsoleRun, EscapeEndsTheRunButArrowKeysDoNot) {
  Terminal terminal;
  LinuxConsole console(terminal.slave);
  console.BeginRun();
  console.BeginKeyWatch();

  terminal.Type("\x1b[A\x1b[D");
  EXPECT_FALSE(console.EscPressed());
  EXPECT_FALSE(console.EscPressed());
  terminal.Type("\x1b");
  EXPECT_FALSE(console.EscPressed()) << "an ESC is the key only once nothing follows it";
  EXPECT_TRUE(console.EscPressed());
  console.EndRun();
}

TEST(LinuxConsoleRun, KeysTypedBeforeTheRunAreNotPresses) {
  Terminal terminal;
  LinuxConsole console(terminal.slave);
  terminal.Type("\x1b\n");  // a canonical terminal counts keys as queued once the line ends
  console.BeginRun();
  console.BeginKeyWatch();
  EXPECT_FALSE(console.EscPressed());
  EXPECT_FALSE(console.EscPressed());
  console.EndRun();
}

TEST(LinuxConsoleRun, WithoutATerminalThereIsNoEscape) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "\x1b", 1), 1);
  LinuxConsole console(pipeEnds[0]);
  console.BeginRun();
  console.BeginKeyWatch();
  EXPECT_FALSE(console.KeyWatchNeedsPasses()) << "no key to watch, so a wait need not wake for one";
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
  LinuxConsole console(terminal.slave);
  console.BeginRun();
  EXPECT_FALSE(console.StopRequested());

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
  EXPECT_LT(slept, std::chrono::seconds(10));
  console.EndRun();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// The link's short waits: on the monotonic clock, as long as asked even
// when a stop signal comes meanwhile, and the stop kept for the cycle.
TEST(LinuxConsoleFineClock, SleepsAtLeastAsLongAsAskedAndKeepsAStopThatCameMeanwhile) {
  Terminal terminal;
  LinuxConsole console(terminal.slave);
  console.BeginRun();
  const pthread_t sleeper = pthread_self();
  std::thread signaller([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(sleeper, SIGTERM);
  });
  const std::int64_t before = console.NowMicroseconds();
  const auto start = std::chrono::steady_clock::now();
  console.SleepMicroseconds(20000);
  const auto slept = std::chrono::steady_clock::now() - start;
  const std::int64_t after = console.NowMicroseconds();
  signaller.join();

  EXPECT_TRUE(console.StopRequested());
  EXPECT_GE(slept, std::chrono::microseconds(20000)) << "the stop did not cut the wait short";
  EXPECT_LT(slept, std::chrono::seconds(1));
  EXPECT_GE(after - before, 20000);
  const auto steadyMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(slept).count();
  EXPECT_NEAR(static_cast<double>(after - before), static_cast<double>(steadyMicroseconds), 2000.0);
  console.EndRun();
}

TEST(LinuxConsoleFineClock, ASleepOfHalfAMillisecondTakesAboutThat) {
  Terminal terminal;
  LinuxConsole console(terminal.slave);
  std::int64_t shortest = 1000000;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t before = console.NowMicroseconds();
    console.SleepMicroseconds(500);
    shortest = std::min(shortest, console.NowMicroseconds() - before);
  }
  EXPECT_GE(shortest, 500);
  EXPECT_LT(shortest, 5000) << "not rounded up to whole milliseconds or a scheduler tick";
}

TEST(LinuxConsoleSignals, OutsideTheRunASignalEndsTheProgramWithTheTerminalRestored) {
  Terminal terminal;
  ChildProcess child = ChildProcess::Running([&] {
    LinuxConsole console(terminal.slave);
    console.Pause();  // waits for a key in key-by-key mode
    return 3;
  });
  ASSERT_TRUE(child.Started());
  // The child is waiting once the terminal has left canonical mode.
  for (int waited = 0; waited < 5000 && (terminal.Settings().c_lflag & ICANON) != 0; ++waited) usleep(1000);
  ASSERT_EQ(terminal.Settings().c_lflag & ICANON, 0u);
  child.Signal(SIGINT);
  child.WaitToEnd();

  EXPECT_TRUE(child.EndedBySignal());
  EXPECT_EQ(WTERMSIG(child.WaitStatus()), SIGINT);
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

// A signal sent to the process goes to a thread that does not hold it
// back, such as a trace's writer, also while the console's thread holds its
// signals back to change the terminal's mode. It must wait for the
// console's thread: acted on at once, it would find the mode half changed.
// Here the console's thread holds it back for good until it says so; the
// other thread sends it, so that the kernel gives it to that thread.
TEST(LinuxConsoleSignals, ASignalAnotherThreadTakesWaitsUntilTheConsolesThreadLetsItThrough) {
  Terminal terminal;
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  ChildProcess child = ChildProcess::Running([&] {
    close(held[0]);
    LinuxConsole console(terminal.slave);
    console.BeginKeyWatch();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread other([&usr1] {
      pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
      kill(getpid(), SIGUSR1);
    });
    other.join();
    // Still alive with the signal sent: it waits for this thread.
    if (write(held[1], "h", 1) != 1) return 4;
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    return 3;
  });
  close(held[1]);
  ASSERT_TRUE(child.Started());
  child.WaitToEnd();
  char said = 0;
  const ssize_t got = read(held[0], &said, 1);
  close(held[0]);

  EXPECT_EQ(got, 1) << "the other thread acted on the signal while the console's thread held it back";
  EXPECT_TRUE(child.EndedBySignal());
  EXPECT_EQ(WTERMSIG(child.WaitStatus()), SIGUSR1);
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(LinuxConsolePause, WaitsForOneKeyOnTheTerminal) {
  Terminal terminal;
  LinuxConsole console(terminal.slave);
  std::thread typist([&terminal] {
    for (int waited = 0; waited < 5000 && (terminal.Settings().c_lflag & ICANON) != 0; ++waited) usleep(1000);
    const char key = 'k';
    EXPECT_EQ(write(terminal.master, &key, 1), 1);
  });
  ::testing::internal::CaptureStdout();
  console.Pause();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  typist.join();

  EXPECT_EQ(printed, std::string(testing::kPause) + "\n");
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

TEST(LinuxConsolePause, WithoutATerminalWaitsForTheEndOfInput) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "left over\n", 10), 10);
  close(pipeEnds[1]);
  LinuxConsole console(pipeEnds[0]);
  ::testing::internal::CaptureStdout();
  console.Pause();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(testing::kPause) + "\n");
  close(pipeEnds[0]);
}

// The key test must not wait whatever mode the terminal was put in behind
// the console's back: a shell's `fg` gives it back canonical.
struct ForeignMode {
  const char* name;
  bool canonical;
  cc_t minimumBytes;
  const char* typed;
};

void PrintTo(const ForeignMode& mode, std::ostream* out) { *out << mode.name; }

class LinuxConsoleKeyTest : public ::testing::TestWithParam<ForeignMode> {};

TEST_P(LinuxConsoleKeyTest, NeverWaitsWhateverTheTerminalsMode) {
  const ForeignMode& mode = GetParam();
  Terminal terminal;
  const Ending ending = EndingOf([&] {
    LinuxConsole console(terminal.slave);
    console.BeginRun();
    console.BeginKeyWatch();
    termios foreign = terminal.initial;
    if (!mode.canonical) foreign.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    foreign.c_cc[VMIN] = mode.minimumBytes;
    tcsetattr(terminal.slave, TCSANOW, &foreign);
    if (write(terminal.master, mode.typed, std::strlen(mode.typed)) < 0) _exit(2);
    for (int i = 0; i < 3; ++i) console.EscPressed();
  });
  EXPECT_EQ(ending, kExitedWithZero);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinuxConsoleKeyTest,
                         ::testing::Values(ForeignMode{"CanonicalNothingTyped", true, 1, ""},
                                           ForeignMode{"CanonicalHalfALineTyped", true, 1, "\x1b"},
                                           ForeignMode{"KeyByKeyWaitingForAByte", false, 1, ""},
                                           ForeignMode{"KeyByKeyWaitingForFiveBytes", false, 5, "ab"}),
                         [](const ::testing::TestParamInfo<ForeignMode>& info) { return info.param.name; });

TEST(LinuxConsoleJobControl, ContinuingTakesKeyByKeyModeAgainWhileKeysAreWatched) {
  Terminal terminal;
  LinuxConsole console(terminal.slave);
  console.BeginRun();
  console.BeginKeyWatch();
  const termios watched = terminal.Settings();
  // As bash leaves it on `fg`.
  ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &terminal.initial), 0);

  raise(SIGCONT);
  EXPECT_TRUE(SameSettings(terminal.Settings(), watched));

  console.EndKeyWatch();
  raise(SIGCONT);
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial)) << "no key watch, nothing to take again";
  console.EndRun();
}

TEST(LinuxConsoleJobControl, CtrlZGivesTheTerminalBackAndFgResumesTheKeyWatch) {
  Terminal terminal;
  ChildProcess child = StartChild([&] {
    LinuxConsole console(terminal.slave);
    console.BeginRun();
    console.BeginKeyWatch();
    while (!console.EscPressed()) console.Sleep(1);
    console.EndKeyWatch();
    console.EndRun();
  });
  ASSERT_TRUE(AwaitMode(terminal, true));
  const termios watched = terminal.Settings();

  child.Signal(SIGTSTP);
  int status = 0;
  for (int waited = 0; waited < 5000 && waitpid(child.Pid(), &status, WUNTRACED | WNOHANG) != child.Pid(); ++waited) {
    usleep(1000);
  }
  EXPECT_TRUE(WIFSTOPPED(status)) << "the console must stop as Ctrl+Z asks";
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial)) << "the shell gets its terminal back";

  ASSERT_EQ(tcsetattr(terminal.master, TCSANOW, &terminal.initial), 0);  // what bash does on `fg`
  child.Signal(SIGCONT);
  EXPECT_TRUE(AwaitMode(terminal, true));
  EXPECT_TRUE(SameSettings(terminal.Settings(), watched));
  ASSERT_EQ(write(terminal.master, "\x1b", 1), 1);

  EXPECT_EQ(AwaitChild(child), kExitedWithZero) << "ESC still ends the run";
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
}

// Signals that end the program whenever they come, and the stop signals
// outside a run: the terminal is restored first, then the signal does as
// it would have without the console.
struct FatalCase {
  const char* name;
  int signalNumber;
  bool inPause;  // else while the run watches keys
};

void PrintTo(const FatalCase& fatal, std::ostream* out) { *out << fatal.name; }

class LinuxConsoleFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(LinuxConsoleFatal, RestoresTheTerminalThenDiesByTheSignal) {
  const FatalCase& fatal = GetParam();
  Terminal terminal;
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ChildProcess child = StartChild([&] {
    LinuxConsole console(terminal.slave, nowhere);
    if (fatal.inPause) console.Pause();
    console.BeginRun();
    console.BeginKeyWatch();
    for (;;) console.Sleep(10);
  });
  ASSERT_TRUE(AwaitMode(terminal, true));
  child.Signal(fatal.signalNumber);

  EXPECT_EQ(AwaitChild(child), (Ending{false, fatal.signalNumber}));
  EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
  close(nowhere);
}

INSTANTIATE_TEST_SUITE_P(Signals, LinuxConsoleFatal,
                         ::testing::Values(FatalCase{"QuitInTheRun", SIGQUIT, false},
                                           FatalCase{"QuitInThePause", SIGQUIT, true},
                                           FatalCase{"HangUpInThePause", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

// A stop signal the run acted on ends the run; one that came too late for
// the run to act on ends the program once the run is over.
TEST(LinuxConsoleStopSignal, OneThatComesAsTheRunEndsIsNotLost) {
  struct Case {
    bool runActsOnIt;
    Ending ending;
  };
  for (const Case& stop : {Case{true, kExitedWithZero}, Case{false, Ending{false, SIGTERM}}}) {
    SCOPED_TRACE(stop.runActsOnIt ? "acted on" : "too late");
    Terminal terminal;
    const Ending ending = EndingOf([&] {
      LinuxConsole console(terminal.slave);
      console.BeginRun();
      console.BeginKeyWatch();
      raise(SIGTERM);
      if (stop.runActsOnIt && !console.StopRequested()) _exit(2);
      console.EndKeyWatch();
      console.EndRun();
    });
    EXPECT_EQ(ending, stop.ending);
    EXPECT_TRUE(SameSettings(terminal.Settings(), terminal.initial));
  }
}

// A signal's disposition as a test sets it, and the original put back after.
class DispositionForTest {
 public:
  DispositionForTest(int signalNumber, void (*handler)(int)) : signalNumber_(signalNumber) {
    sigaction(signalNumber_, nullptr, &original_);
    signal(signalNumber_, handler);
  }
  ~DispositionForTest() { sigaction(signalNumber_, &original_, nullptr); }
  DispositionForTest(const DispositionForTest&) = delete;
  DispositionForTest& operator=(const DispositionForTest&) = delete;

 private:
  int signalNumber_;
  struct sigaction original_;
};

void (*HandlerOf(int signalNumber))(int) {
  struct sigaction seen;
  sigaction(signalNumber, nullptr, &seen);
  return seen.sa_handler;
}

// nohup, or a shell running the program in the background of a script,
// ignores signals for it; the console leaves them ignored.
class LinuxConsoleIgnoredSignal : public ::testing::TestWithParam<int> {};

TEST_P(LinuxConsoleIgnoredSignal, StaysIgnored) {
  const int signalNumber = GetParam();
  const DispositionForTest ignored(signalNumber, SIG_IGN);
  {
    Terminal terminal;
    LinuxConsole console(terminal.slave);
    EXPECT_EQ(HandlerOf(signalNumber), SIG_IGN) << "while the console lives";
    console.BeginRun();
    console.BeginKeyWatch();
    raise(signalNumber);
    EXPECT_FALSE(console.StopRequested());
    console.EndRun();
  }
  EXPECT_EQ(HandlerOf(signalNumber), SIG_IGN) << "after it";
}

INSTANTIATE_TEST_SUITE_P(Signals, LinuxConsoleIgnoredSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP));

TEST(LinuxConsoleIgnoredSignal, OneNotIgnoredIsHandledForTheConsolesLife) {
  const DispositionForTest byDefault(SIGHUP, SIG_DFL);
  {
    Terminal terminal;
    LinuxConsole console(terminal.slave);
    EXPECT_NE(HandlerOf(SIGHUP), SIG_DFL);
    EXPECT_NE(HandlerOf(SIGHUP), SIG_IGN);
  }
  EXPECT_EQ(HandlerOf(SIGHUP), SIG_DFL);
}

// Standard output a pipe whose reader has gone (`stickbridge | head -n 3`):
// the output ends, the program goes on.
TEST(LinuxConsoleOutput, AReaderThatHasGoneEndsTheOutputNotTheProgram) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);
  Terminal terminal;
  const Ending ending = EndingOf([&] {
    LinuxConsole console(terminal.slave, pipeEnds[1]);
    if (signal(SIGPIPE, SIG_IGN) != SIG_IGN) _exit(2);
    signal(SIGPIPE, SIG_IGN);
    Print(console, "Starting...\n\n");
    console.BeginRun();
    if (console.TryWrite("a log line\n", 11)) _exit(3);
    console.EndRun();
    Print(console, "Closing down...\n\n");
  });
  EXPECT_EQ(ending, kExitedWithZero);
  close(pipeEnds[1]);
}

// Numbered log lines, so that a lost, doubled or torn line shows.
std::string NumberedLine(int number) {
  char line[128];
  std::snprintf(line, sizeof line, "L vert: %-5d | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 0\n", number);
  return line;
}

// Everything readable from fd until it has been quiet a while, \r dropped
// (a terminal's output turns each line break into \r\n).
std::string ReadQuiet(int fd) {
  std::string text;
  pollfd readable = {fd, POLLIN, 0};
  while (poll(&readable, 1, 200) == 1 && (readable.revents & POLLIN) != 0) {
    char bytes[4096];
    const ssize_t count = read(fd, bytes, sizeof bytes);
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      if (bytes[i] != '\r') text.push_back(bytes[i]);
    }
  }
  return text;
}

// An output that stops draining: a pipe nobody reads, or a terminal whose
// far side stops reading. Log lines are dropped at once when it is full,
// none is torn, and once it drains the lines it took all arrive whole.
struct StuckOutput {
  const char* name;
  bool terminal;
};

void PrintTo(const StuckOutput& output, std::ostream* out) { *out << output.name; }

class LinuxConsoleStuckOutput : public ::testing::TestWithParam<StuckOutput> {};

TEST_P(LinuxConsoleStuckOutput, DropsWholeLinesWithoutWaiting) {
  Terminal terminal;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int writeEnd = GetParam().terminal ? terminal.slave : pipeEnds[1];
  const int readEnd = GetParam().terminal ? terminal.master : pipeEnds[0];
  alarm(20);  // a console that waits ends the test instead of hanging it
  {
    LinuxConsole console(terminal.slave, writeEnd);
    console.BeginRun();
    int taken = 0;
    int dropped = 0;
    std::string expected;
    for (int number = 0; dropped < 100 && number < 100000; ++number) {
      const std::string line = NumberedLine(number);
      if (console.TryWrite(line.data(), line.size())) {
        ++taken;
        expected += line;
      } else {
        ++dropped;
      }
    }
    EXPECT_EQ(dropped, 100) << "the output never filled";
    EXPECT_GT(taken, 10);
    std::string arrived = ReadQuiet(readEnd);
    Print(console, "Closed serial connection\n");
    arrived += ReadQuiet(readEnd);
    console.EndRun();
    EXPECT_EQ(arrived, expected + "Closed serial connection\n");
  }
  alarm(0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

INSTANTIATE_TEST_SUITE_P(Outputs, LinuxConsoleStuckOutput,
                         ::testing::Values(StuckOutput{"PipeNobodyReads", false},
                                           StuckOutput{"TerminalNobodyReads", true}),
                         [](const ::testing::TestParamInfo<StuckOutput>& info) { return info.param.name; });

// Lines that must go out, to a pipe nobody reads: none waits, those the
// pipe cannot take are queued in order, and past the queue's bound whole
// lines are dropped and counted; once the pipe is read, the queue drains
// and every line kept arrives whole and in order.
TEST(LineOutputQueue, KeepsLinesInOrderWithoutWaitingAndDropsWholeOnesPastItsBound) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_GT(fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096), 0);
  alarm(20);  // an output that waits ends the test instead of hanging it
  {
    LineOutput output(pipeEnds[1]);
    output.StartQueueing();
    constexpr int kLines = 1000;
    std::vector<std::string> lines;
    for (int number = 0; number < kLines; ++number) {
      lines.push_back(NumberedLine(number));
      output.Write(lines.back().data(), lines.back().size());
    }
    ASSERT_TRUE(output.Waiting());
    ASSERT_GT(output.DroppedLines(), 0u);

    std::string arrived;
    do {
      arrived += ReadQuiet(pipeEnds[0]);
    } while (!output.Drain());
    arrived += ReadQuiet(pipeEnds[0]);
    std::string expected;
    for (std::size_t number = 0; number < kLines - output.DroppedLines(); ++number) expected += lines[number];
    EXPECT_EQ(arrived, expected);
  }
  alarm(0);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

// At its end the console gives what waits a bounded while to go out, then
// says on standard error how many lines were lost.
TEST(LineOutputQueue, TheEndSaysHowManyLinesWereLost) {
  Terminal terminal;
  int stuck[2], errors[2];
  ASSERT_EQ(pipe(stuck), 0);
  ASSERT_EQ(pipe(errors), 0);
  ASSERT_GT(fcntl(stuck[1], F_SETPIPE_SZ, 4096), 0);
  alarm(20);
  {
    LinuxConsole console(terminal.slave, stuck[1], errors[1]);
    console.BeginRun();
    for (int number = 0; number < 1000; ++number) Print(console, "%s", NumberedLine(number).c_str());
    console.EndRun();
  }
  alarm(0);
  const std::string reported = ReadQuiet(errors[0]);
  EXPECT_TRUE(std::regex_match(
      reported, std::regex("stickbridge: [1-9][0-9]* lines of output lost: the console did not take them\n")))
      << reported;
  for (const int fd : {stuck[0], stuck[1], errors[0], errors[1]}) close(fd);
}

// Sends keys to the terminal and waits until its line discipline has dealt
// with them: marker is a line that ends up readable on the slave after them.
void SendAndSettle(const Terminal& terminal, const std::string& keys) {
  int before = 0;
  ioctl(terminal.slave, FIONREAD, &before);
  const std::string sent = keys + "m\n";
  ASSERT_EQ(write(terminal.master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  for (int waited = 0; waited < 2000; ++waited) {
    int queued = 0;
    ioctl(terminal.slave, FIONREAD, &queued);
    if (queued >= before + 2) return;
    usleep(1000);
  }
  FAIL() << "the terminal never took the keys";
}

TEST(LinuxConsoleStuckOutput, CtrlSDropsTheLogLineAtOnceAndCtrlQLetsTheNextOneOut) {
  Terminal terminal;
  ASSERT_NE(terminal.initial.c_iflag & IXON, 0u) << "a new pty stops its output on Ctrl+S";
  termios quiet = terminal.initial;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // only the console's own output comes back
  ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &quiet), 0);
  alarm(20);
  {
    LinuxConsole console(terminal.slave, terminal.slave);
    console.BeginRun();
    SendAndSettle(terminal, "\x13");
    EXPECT_FALSE(console.TryWrite("while stopped\n", 14));
    EXPECT_EQ(ReadQuiet(terminal.master), "");
    SendAndSettle(terminal, "\x11");
    EXPECT_TRUE(console.TryWrite("once started\n", 13));
    EXPECT_EQ(ReadQuiet(terminal.master), "once started\n");
    console.EndRun();
  }
  alarm(0);
}

// Without a terminal the closing wait takes one byte, as Windows' pause
// takes one key, so an endless input (`yes ''`) cannot keep it reading.
TEST(LinuxConsolePause, WithoutATerminalTakesOneByte) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "ab", 2), 2);
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const Ending ending = EndingOf([&] {
    LinuxConsole console(pipeEnds[0], nowhere);
    console.Pause();
    char next = 0;
    if (read(pipeEnds[0], &next, 1) != 1 || next != 'b') _exit(2);
  });
  EXPECT_EQ(ending, kExitedWithZero);
  close(nowhere);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

}  // namespace
}  // namespace stickbridge
