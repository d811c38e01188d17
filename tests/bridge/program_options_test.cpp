// The real binary started with options: both streams and the exit status,
// as a script or a service manager sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge/options.h"
#include "serial/port_list.h"
#include "tests/support/controller_sim.h"
#include "tests/support/option_cases.h"
#include "tests/support/program.h"
#include "tests/support/program_run.h"

namespace stickbridge::testing {
namespace {

bool HasUinput() { return access("/dev/uinput", R_OK | W_OK) == 0; }

// What a run prints without /dev/uinput, from the start to the closing line.
const std::string kStartWithoutUinput =
    "Starting...\n\n"
    "Creating vJoy connection\n"
    "vJoy driver not enabled: Failed Getting vJoy attributes.\n"
    "Couldn't connect to vJoy, quitting...\n"
    "Disconnected from joystick\n"
    "Closing down...\n\n";
const std::string kNoUinputCause =
    "stickbridge: open /dev/uinput: No such file or directory\n"
    "stickbridge: load the uinput module: sudo modprobe uinput\n";

// Runs the binary with the case's arguments, answering the dialogue should
// it ask, and compares both streams and the exit status.
void ExpectExactly(const Invocation& expected) {
  ProgramRun program(expected.arguments, "1\n1\n1\n");
  EXPECT_EQ(program.Finish(), expected.status);
  EXPECT_EQ(program.output, expected.output);
  EXPECT_EQ(program.errors, expected.errors);
}

class ProgramOptions : public ::testing::TestWithParam<Invocation> {};

TEST_P(ProgramOptions, PrintExactlyThisOnBothStreamsAndExitSo) { ExpectExactly(GetParam()); }

// The port forms of this platform, and the version this build was made as.
INSTANTIATE_TEST_SUITE_P(
    Usage, ProgramOptions,
    ::testing::ValuesIn(UsageCasesWith({
        {"Version", {"--version"}, "stickbridge " STICKBRIDGE_VERSION "\n", "", 0},
        {"PortZero",
         {"-p", "0"},
         "",
         UsageError("--port: \"0\" is no port: give n or COMn, n from 1 to 2147483647, or a device path"),
         2},
        {"BackgroundIsForWindows",
         {"--background", "-p", "/dev/ttyACM0"},
         "",
         UsageError("--background is for Windows: on Linux the user service stickbridge@.service starts the bridge "
                    "(see man stickbridge)"),
         2},
        {"PortWithJunk",
         {"--port", "3x", "-q"},
         "",
         UsageError("--port: \"3x\" is no port: give n or COMn, n from 1 to 2147483647, or a device path"),
         2},
        // A trace that cannot be written ends the program before anything
        // is asked or opened.
        {"TraceToAMissingFolder",
         {"-q", "--trace", "/nonexistent/trace"},
         "",
         "stickbridge: --trace: cannot write the trace to \"/nonexistent/trace\"\n"
         "stickbridge: open /nonexistent/trace: No such file or directory\n",
         1},
    })),
    [](const ::testing::TestParamInfo<Invocation>& info) { return info.param.name; });

TEST(ProgramListPorts, PrintsThisMachinesPortsAndExitsWithZero) {
  ProgramRun program({"--list-ports"}, ProgramRun::kNoInput);
  EXPECT_EQ(program.Finish(), 0);
  EXPECT_EQ(program.output, FormatPortList(ListSerialPorts()));
  EXPECT_EQ(program.errors, "");
}

// What -h, -V and -l print is their product: when it cannot be written the
// exit status says so, and standard error says why.
TEST(ProgramAnswers, ExitWithOneAndTheCauseWhenStandardOutputIsFull) {
  for (const char* option : {"--help", "--version", "--list-ports"}) {
    ProgramRun program({option}, ProgramRun::kNoInput, STICKBRIDGE_BINARY, "/dev/full");
    EXPECT_EQ(program.Finish(), 1) << option;
    EXPECT_EQ(program.errors, "stickbridge: could not write to standard output: No space left on device\n") << option;
  }
}

class ProgramOptionsWithoutUinput : public ::testing::TestWithParam<Invocation> {
 protected:
  void SetUp() override {
    if (HasUinput()) GTEST_SKIP() << "this machine has uinput";
  }
};

TEST_P(ProgramOptionsWithoutUinput, PrintExactlyThisOnBothStreamsAndExitSo) { ExpectExactly(GetParam()); }

// The pause prints a line break when the input ends.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramOptionsWithoutUinput,
    ::testing::Values(Invocation{"NoArgumentsStillExitWithZero",
                                 {},
                                 kPrompts + kStartWithoutUinput + "Press any key to continue . . . \n",
                                 kNoUinputCause,
                                 0},
                      Invocation{"SettingsGivenAskNothing",
                                 {"-p", "5", "-d", "2", "-q"},
                                 kStartWithoutUinput + "Press any key to continue . . . \n",
                                 kNoUinputCause,
                                 1},
                      Invocation{"NoPause", {"--device=16", "--no-pause"}, kStartWithoutUinput, kNoUinputCause, 1},
                      Invocation{
                          "NoPauseAloneStillAsks", {"--no-pause"}, kPrompts + kStartWithoutUinput, kNoUinputCause, 1}),
    [](const ::testing::TestParamInfo<Invocation>& info) { return info.param.name; });

std::string CommandName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// As the user unit runs it: the port by its path, no terminal, standard
// input at its end. Without uinput the run cannot start; with it, the run
// goes on until the service manager's SIGTERM.
TEST(ProgramAsAUserService, RunsOnThePortByItsPathWithNoInputAndTellsHowItEnded) {
  ControllerSim controller;
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  ProgramRun program({"--port", controller.SlavePath(), "--quiet", "--no-pause", "--wait"}, ProgramRun::kNoInput);
  if (!HasUinput()) {
    EXPECT_EQ(program.Finish(), 1);
    EXPECT_EQ(program.output, kStartWithoutUinput);
    EXPECT_EQ(program.errors, kNoUinputCause);
    return;
  }
  ASSERT_TRUE(program.ReadUntil("Press ESC to quit\n")) << program.output << program.errors;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Finish(), 0);
  EXPECT_EQ(program.output.substr(program.output.find("Creating serial connection")),
            "Creating serial connection\nFound serial port\nConnected to serial port\n"
            "\nEverything is ready\n\nRunning...\nPress ESC to quit\n"
            "Closed serial connection\nDisconnected from joystick\nClosing down...\n\n");
  // The simulator keeps the pty's slave open too.
  EXPECT_EQ(program.errors, "stickbridge: " + controller.SlavePath() + " is open in process " +
                                std::to_string(getpid()) + " (" + CommandName() +
                                ") too: it may take the controller's replies\n");
}

}  // namespace
}  // namespace stickbridge::testing
