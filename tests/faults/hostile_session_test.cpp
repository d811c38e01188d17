// The whole program in sessions a hostile or clumsy user makes: suspended
// and resumed, killed by Ctrl+\, started under nohup or with its standard
// streams closed, its output piped into a reader that stops reading or goes
// away, its input endless. Nothing of that may freeze the joystick or leave
// the terminal broken. Runs that must reach the poll cycle use the stand-in
// build (the real program with a stand-in joystick kernel) on a simulated
// controller; the rest use the real binary. Each run's fixed 2000 ms settle
// is slept for real: these are the real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/program.h"
#include "tests/support/program_run.h"
#include "tests/support/pty.h"
#include "tests/support/session.h"

namespace stickbridge::testing {
namespace {

using std::chrono::milliseconds;

constexpr char kSetUp[] =
    "Starting...\n\n"
    "Creating vJoy connection\n"
    "Driver found:\nVendor:Linux, Product:uinput, Ver:stand-in\n"
    "vJoy Device 1 is free\nAcquired vJoy Interface number 1\n"
    "\n"
    "Creating serial connection\nFound serial port\nConnected to serial port\n"
    "\nEverything is ready\n\n"
    "Running...\nPress ESC to quit\n";
constexpr char kClosedDown[] = "Closed serial connection\nDisconnected from joystick\nClosing down...\n\n";
constexpr char kClosing[] =
    "Closed serial connection\nDisconnected from joystick\n"
    "Closing down...\n\n"
    "Press any key to continue . . . ";

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool KeyByKey(const termios& settings) { return (settings.c_lflag & (ICANON | ECHO)) == 0; }

// The text as a regular expression that matches it and nothing else.
std::string Escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// A controller on COMn of the stand-in build, answering from a thread.
class StandInRun : public ::testing::Test {
 protected:
  StandInRun() {
    folder.Link("ttyACM0", controller.SlavePath());
    folder.Link("ttyACM2", controller.SlavePath());  // COM3, what an input that is closed answers
  }
  ~StandInRun() override { controller.StopBackground(); }

  Session::Options Options() const {
    Session::Options options;
    options.binary = STICKBRIDGE_STAND_IN;
    options.devices = folder.Path();
    return options;
  }

  // Waits (bounded) until the controller has had this many more polls.
  bool AwaitPolls(std::size_t more, milliseconds patience = milliseconds(10000)) const {
    const std::size_t target = controller.PollFrames() + more;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (controller.PollFrames() < target && std::chrono::steady_clock::now() < deadline) usleep(2000);
    return controller.PollFrames() >= target;
  }

  // The stand-in build on a terminal of its own started with options, no
  // question asked: the run ends without a wait for a key.
  Session::Options ByOptions() const {
    Session::Options options = OnTerminal();
    options.arguments = {"-p", "1", "-q", "--no-pause"};
    return options;
  }

  // The stand-in build on a terminal of its own, as a user starts it.
  Session::Options OnTerminal() const {
    Session::Options options = Options();
    options.onTerminal = true;
    return options;
  }

  // Answers the dialogue as the user types it (COM1, device 1, logging
  // off), and what the terminal shows up to the start of the run.
  static std::string AnswerAndStart(Session& session) {
    session.ReadUntil("(default COM \"3\"): ");
    session.Type("1\n1\n1\n");
    return session.ReadUntil("Press ESC to quit\n");
  }

  bool AwaitMode(const Session& session, bool keyByKey) const {
    for (int waited = 0; waited < 5000; ++waited) {
      if (KeyByKey(session.Terminal()) == keyByKey) return true;
      usleep(1000);
    }
    return false;
  }

  // Once the job has the terminal: key-by-key mode, ESC ends the run and
  // the program, and the shell's mode comes back.
  void ExpectEscInTheForegroundToEndIt(Session& session, const termios& shellMode) const {
    ASSERT_TRUE(AwaitMode(session, true)) << "no key-by-key mode in the foreground";
    session.Type("\x1b");
    EXPECT_TRUE(EndsWith(session.ReadUntil(kClosedDown), std::string("\n\nDetected ESC, quitting...\n") + kClosedDown));
    EXPECT_EQ(session.Wait(), 0);
    EXPECT_TRUE(SameSettings(session.Terminal(), shellMode));
  }

  ControllerSim controller;
  DeviceFolder folder;
};

// What each test here expects the terminal to come back to is the shell's
// mode from before the program started: looked at only once the program has
// taken its own, it is still the mode of a terminal nobody has changed.
TEST_F(StandInRun, TheShellsModeIsTheTerminalAsItWasBeforeTheProgramStarted) {
  controller.StartBackground(false);
  Session session(ByOptions());
  ASSERT_TRUE(AwaitMode(session, true));

  const int untouched = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(untouched, 0);
  termios newTerminal = {};
  ASSERT_EQ(tcgetattr(untouched, &newTerminal), 0);
  close(untouched);
  EXPECT_FALSE(KeyByKey(session.ShellMode()));
  EXPECT_TRUE(SameSettings(session.ShellMode(), newTerminal));
}

// Ctrl+Z and `fg` as bash plays them: the job is stopped, the shell's
// terminal mode comes back, and on `fg` bash sets it again before it
// continues the job. The joystick must be fed again and ESC work as before.
TEST_F(StandInRun, CtrlZAndFgGiveTheTerminalBackAndTheRunGoesOn) {
  controller.StartBackground(false);
  Session session(OnTerminal());
  const termios shellMode = session.ShellMode();
  ASSERT_TRUE(EndsWith(AnswerAndStart(session), "Press ESC to quit\n"));
  ASSERT_TRUE(AwaitMode(session, true));
  const termios runMode = session.Terminal();
  ASSERT_TRUE(AwaitPolls(5));

  kill(session.Pid(), SIGTSTP);
  ASSERT_TRUE(session.AwaitState('T')) << "Ctrl+Z must stop the program";
  EXPECT_TRUE(SameSettings(session.Terminal(), shellMode)) << "the shell gets its terminal back";

  session.SetTerminal(shellMode);
  kill(session.Pid(), SIGCONT);
  EXPECT_TRUE(AwaitMode(session, true));
  EXPECT_TRUE(SameSettings(session.Terminal(), runMode));
  EXPECT_TRUE(AwaitPolls(20)) << "the joystick is fed again after fg";

  // A canonical terminal with no continue to follow must not hold up the
  // key test either.
  session.SetTerminal(shellMode);
  EXPECT_TRUE(AwaitPolls(20)) << "polls stopped while the terminal was canonical";

  kill(session.Pid(), SIGCONT);
  ASSERT_TRUE(AwaitMode(session, true));
  session.Type("\x1b");
  EXPECT_TRUE(EndsWith(session.ReadUntil(". . . "), std::string("\n\nDetected ESC, quitting...\n") + kClosing));
  // The wait for a key throws away what was typed before it began; a key
  // counts once the terminal is in its key-by-key mode again.
  ASSERT_TRUE(AwaitMode(session, true));
  session.Type("k");
  EXPECT_EQ(session.Wait(), 0);
  EXPECT_TRUE(SameSettings(session.Terminal(), shellMode));
}

// `stickbridge -p 1 -q --no-pause &`: a job in the background feeds the
// joystick without touching the terminal, which would stop it, and takes
// key-by-key mode once `fg` brings it to the foreground, so that ESC ends
// it there.
TEST_F(StandInRun, ABackgroundJobRunsAndEscWorksOnceItIsInTheForeground) {
  controller.StartBackground(false);
  Session::Options options = ByOptions();
  options.inBackground = true;
  Session session(options);
  const termios shellMode = session.ShellMode();
  ASSERT_TRUE(AwaitPolls(20)) << "the background job was stopped (state " << session.State() << ")";
  EXPECT_TRUE(SameSettings(session.Terminal(), shellMode)) << "the background job changed the terminal";

  session.Foreground();
  ExpectEscInTheForegroundToEndIt(session, shellMode);
}

// Ctrl+Z, `bg`, `fg` as bash plays them: `bg` continues the job in the
// background, and `fg` of a running job sends it no signal, only the
// terminal. Key-by-key mode must come back all the same.
TEST_F(StandInRun, CtrlZBgAndFgTakeKeyByKeyModeAgain) {
  controller.StartBackground(false);
  Session session(ByOptions());
  const termios shellMode = session.ShellMode();
  ASSERT_TRUE(AwaitMode(session, true));
  ASSERT_TRUE(AwaitPolls(5));

  kill(session.Pid(), SIGTSTP);
  ASSERT_TRUE(session.AwaitState('T'));
  session.TakeTerminalBack();
  kill(session.Pid(), SIGCONT);
  EXPECT_TRUE(AwaitPolls(20)) << "the job continued in the background is fed";
  EXPECT_TRUE(SameSettings(session.Terminal(), shellMode));

  session.Foreground();
  ExpectEscInTheForegroundToEndIt(session, shellMode);
}

// Every signal whose default action ends the process gives the terminal
// back first. (The faults a sanitizer reports on are left out: under it
// their end is the sanitizer's.)
class StandInFatalSignal : public StandInRun, public ::testing::WithParamInterface<int> {};

TEST_P(StandInFatalSignal, RestoresTheTerminalAndEndsTheProgramAsTheSignalWould) {
  controller.StartBackground(false);
  Session session(ByOptions());
  const termios shellMode = session.ShellMode();
  ASSERT_TRUE(AwaitMode(session, true));

  kill(session.Pid(), GetParam());
  EXPECT_EQ(session.Wait(), 128 + GetParam());
  EXPECT_TRUE(SameSettings(session.Terminal(), shellMode));
}

INSTANTIATE_TEST_SUITE_P(Signals, StandInFatalSignal,
                         ::testing::Values(SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR,
                                           SIGIO, SIGSTKFLT, SIGABRT, SIGTRAP, SIGSYS, SIGRTMIN, SIGRTMAX),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const int number = info.param;
                           if (number >= SIGRTMIN) return "RealTime" + std::to_string(number - SIGRTMIN);
                           return std::string(sigabbrev_np(number));
                         });

// Ctrl+\ ends the program at once, as it asks, but not with the terminal
// left in key-by-key mode.
TEST_F(StandInRun, CtrlBackslashRestoresTheTerminalAndDiesBySigquit) {
  controller.StartBackground(false);
  Session session(OnTerminal());
  const termios shellMode = session.ShellMode();
  AnswerAndStart(session);
  ASSERT_TRUE(AwaitMode(session, true));

  session.Type("\x1c");  // Ctrl+\ on the terminal
  EXPECT_EQ(session.Wait(), 128 + SIGQUIT);
  EXPECT_TRUE(SameSettings(session.Terminal(), shellMode));
}

// A pipe nobody reads (a slow log consumer, Ctrl+S): the log lines it cannot
// take are dropped and polling never stops; the end of the run says how
// many were lost, and every line that did go out is whole.
TEST_F(StandInRun, AStuckOutputDropsLogLinesAndNeverStopsThePolls) {
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  Session::Options options = Options();
  options.outputPipeSize = 4096;
  Session session(options);
  session.Type("1\n1\n0\n");
  session.CloseInput();
  // The pipe holds about fifty log lines; nobody reads it from here on.
  ASSERT_TRUE(AwaitPolls(200, milliseconds(15000))) << "polling stopped when the output did";

  kill(session.Pid(), SIGTERM);
  const std::string printed = session.ReadAll();
  EXPECT_EQ(session.Wait(), 0);

  const std::string start = std::string(kPrompts) + kStandInSetUp;
  ASSERT_EQ(printed.substr(0, start.size()), start);
  const std::regex rest(
      "(L vert: 1000  \\| L hori: 1000  \\| R vert: 1000  \\| R hori: 1000  \\| btn: 0\n)+"
      "Dropped ([0-9]+) log lines: the console could not keep up\n" +
      Escaped(std::string(kClosing) + "\n"));
  std::smatch match;
  const std::string after = printed.substr(start.size());
  ASSERT_TRUE(std::regex_match(after, match, rest)) << after.substr(after.size() > 400 ? after.size() - 400 : 0);
  // How many reports came depends on how busy the machine is; what must hold
  // is that lines were dropped, and that no more were printed than the pipe
  // held: none was waited for.
  EXPECT_GE(std::stoul(match[2].str()), 1u);
  const std::size_t lineLength = match[1].length();
  std::size_t printedLines = 0;
  for (std::size_t at = after.find("L vert: "); at != std::string::npos; at = after.find("L vert: ", at + 1)) {
    ++printedLines;
  }
  EXPECT_LE(printedLines, static_cast<std::size_t>(options.outputPipeSize) / lineLength + 1);
}

// Standard output a pipe nobody ever reads: the run fills it with log lines,
// and then a stop must still end the program, the port closed and the
// joystick removed, instead of leaving it stuck in a write of the closing
// lines. What cannot be written waits a second at the end, then is lost.
class StandInStuckPipe : public StandInRun, public ::testing::WithParamInterface<int> {};

TEST_P(StandInStuckPipe, AStopEndsTheProgramThoughNothingIsRead) {
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  Session::Options options = Options();
  options.outputPipeSize = 4096;
  options.arguments = {"-p", "1", "--no-pause"};
  Session session(options);
  // The pipe holds about fifty log lines.
  ASSERT_TRUE(AwaitPolls(200, milliseconds(15000)));

  kill(session.Pid(), GetParam());
  EXPECT_TRUE(session.AwaitState('Z')) << "the program is stuck (state " << session.State() << ")";
  EXPECT_EQ(session.Wait(), 0);
  EXPECT_EQ(session.ReadAll().substr(0, std::strlen(kSetUp)), kSetUp);
}

INSTANTIATE_TEST_SUITE_P(Stops, StandInStuckPipe, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// The controller pulled out while nobody reads the output: the line that
// says the connection was lost cannot be written, and must not hold the
// wait for the port, which a stop still ends.
TEST_F(StandInRun, AnUnplugWhileNobodyReadsStillLetsAStopEndTheProgram) {
  for (int i = 0; i < 150; ++i) controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.Then(ControllerSim::HangUp());
  controller.StartBackground(false);
  Session::Options options = Options();
  options.outputPipeSize = 4096;
  options.arguments = {"-p", "1", "--no-pause"};
  Session session(options);
  for (int waited = 0; waited < 15000 && !controller.HungUp(); ++waited) usleep(1000);
  ASSERT_TRUE(controller.HungUp());

  kill(session.Pid(), SIGTERM);
  EXPECT_TRUE(session.AwaitState('Z')) << "the program is stuck (state " << session.State() << ")";
  EXPECT_EQ(session.Wait(), 0);
}

// The terminal stopped by Ctrl+S: ESC still ends the run and the program,
// with the terminal given back, though not one of the closing lines can be
// written.
TEST_F(StandInRun, EscEndsTheProgramOnATerminalStoppedByCtrlS) {
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  Session::Options options = OnTerminal();
  options.arguments = {"-p", "1", "--no-pause"};
  Session session(options);
  const termios shellMode = session.ShellMode();
  ASSERT_TRUE(AwaitMode(session, true));
  ASSERT_TRUE(AwaitPolls(5));

  session.Type("\x13");
  ASSERT_TRUE(AwaitPolls(20));
  session.Type("\x1b");
  EXPECT_EQ(session.Wait(), 0) << "the program is stuck (state " << session.State() << ")";
  EXPECT_TRUE(SameSettings(session.Terminal(), shellMode));
}

// `stickbridge | head -n 3`: once the reader has gone the output ends, the
// run goes on feeding the joystick and a stop signal still ends it.
TEST_F(StandInRun, AReaderThatGoesAwayEndsTheOutputNotTheRun) {
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  Session session(Options());
  session.Type("1\n1\n0\n");
  session.CloseInput();
  session.ReadUntil("Press ESC to quit\n");
  session.StopReading();

  EXPECT_TRUE(AwaitPolls(50)) << "the run ended with its output";
  kill(session.Pid(), SIGTERM);
  EXPECT_EQ(session.Wait(), 0);
}

// A port path longer than the console's line buffer (it may be as long as
// PATH_MAX) is printed whole, line break and all.
TEST(ProgramLongLines, ALongPortPathIsPrintedWhole) {
  const std::string path = "/nonexistent/" + std::string(1500, 'p');
  ProgramRun program({"-p", path, "-q", "--no-pause"}, ProgramRun::kNoInput, STICKBRIDGE_STAND_IN);
  EXPECT_EQ(program.Finish(), 1);
  EXPECT_NE(program.output.find("\nCreating serial connection\nERROR: Handle was not attached. Reason: " + path +
                                " not available.\n"),
            std::string::npos)
      << program.output;
}

// The real binary on a machine without /dev/uinput, where a run ends at
// the joystick driver: what is tested happens before or instead of it.
class RealProgramWithoutUinput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/uinput", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has uinput, so a run would start";
  }
  static Session::Options Options() {
    Session::Options options;
    options.binary = STICKBRIDGE_BINARY;
    return options;
  }
};
using ProgramOutput = RealProgramWithoutUinput;
using ProgramSignals = RealProgramWithoutUinput;
using ProgramInput = RealProgramWithoutUinput;

TEST_F(ProgramOutput, AReaderThatGoesAwayDuringTheDialogueDoesNotKillTheProgram) {
  Session session(Options());
  session.ReadUntil("(default COM \"3\"): ");
  session.StopReading();
  session.Type("\n\n\n");
  session.CloseInput();
  EXPECT_EQ(session.Wait(), 0);
}

// `stickbridge <&- >&-`: the program's own port and lock must not take the
// numbers of standard input and output, or its text would go to the
// controller.
TEST_F(StandInRun, ClosedStandardStreamsKeepTheConsolesTextOffTheLine) {
  controller.StartBackground(false);
  Session::Options options = Options();
  options.closeInput = true;
  options.closeOutput = true;
  Session session(options);

  ASSERT_TRUE(AwaitPolls(10));
  kill(session.Pid(), SIGTERM);
  EXPECT_EQ(session.Wait(), 0);
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
  EXPECT_EQ(controller.StartFrames(), 1u);
}

// nohup ignores SIGHUP for the program, which must not take it back.
TEST_F(ProgramSignals, AHangUpIgnoredAtStartStaysIgnored) {
  Session::Options options = Options();
  options.ignoredSignals = {SIGHUP};
  Session session(options);
  session.ReadUntil("(default COM \"3\"): ");
  kill(session.Pid(), SIGHUP);
  session.Type("\n\n\n");
  session.CloseInput();
  EXPECT_EQ(session.ReadAll(), std::string(kPrompts) + kRunWithoutUinput + "\n");
  EXPECT_EQ(session.Wait(), 0);
}

// `yes '' | stickbridge`: the closing wait takes one byte, not the whole of
// an endless input.
TEST_F(ProgramInput, AnEndlessInputEndsTheClosingWait) {
  Session session(Options());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = -1;
  while (status == -1 && std::chrono::steady_clock::now() < deadline) {
    session.Offer("\n\n\n\n\n\n\n\n");
    status = session.Wait(milliseconds(20));
  }
  EXPECT_EQ(status, 0) << "the program still reads its endless input";
  EXPECT_EQ(session.ReadAll(), std::string(kPrompts) + kRunWithoutUinput + "\n");
}

// Standard input from /dev/zero, an endless line: each answer ends at its
// bound, and the program asks all three questions, runs and ends.
TEST_F(ProgramInput, AnEndlessLineEndsEachAnswer) {
  Session::Options options = Options();
  options.inputFile = "/dev/zero";
  Session session(options);
  EXPECT_EQ(session.ReadAll(), std::string(kPrompts) + kRunWithoutUinput + "\n");
  EXPECT_EQ(session.Wait(), 0) << "the program still reads its endless input";
}

}  // namespace
}  // namespace stickbridge::testing
