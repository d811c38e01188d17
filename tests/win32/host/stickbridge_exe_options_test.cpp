// The real stickbridge.exe under Wine started with options: usage errors,
// help and version, the COM ports the system lists, and runs that ask
// nothing, with their exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/options.h"
#include "bridge/run_trace.h"
#include "tests/support/controller_sim.h"
#include "tests/support/option_cases.h"
#include "tests/support/recording_driver.h"
#include "tests/support/trace_reading.h"
#include "tests/win32/host/wine_session.h"

namespace stickbridge::wine {
namespace {

using testing::ControllerSim;

constexpr milliseconds kRunLimit{30000};

struct Installed {
  Installed() {
    folder.CopyIn(Artifact("STICKBRIDGE_EXE"));
    folder.CopyIn(Artifact("FAKE_VJOY_DLL"));
    environment["FAKE_VJOY_LOG"] = WindowsPath(folder.Entry("calls.log"));
  }
  std::string exe() const { return folder.Entry("stickbridge.exe"); }
  TempFolder folder;
  std::map<std::string, std::string> environment;
};

using testing::Invocation;
using testing::UsageError;

class StickbridgeExeOptions : public ::testing::TestWithParam<Invocation> {};

TEST_P(StickbridgeExeOptions, PrintExactlyThisOnBothStreamsAndExitSo) {
  const Invocation& expected = GetParam();
  Installed installed;
  WineProgram program(installed.exe(), expected.arguments, "1\n1\n1\n", installed.environment);
  EXPECT_EQ(program.Wait(kRunLimit), expected.status);
  EXPECT_EQ(program.Output(), expected.output);
  EXPECT_EQ(WithoutCarriageReturns(program.Errors()), expected.errors);
  EXPECT_TRUE(ReadLines(installed.folder.Entry("calls.log")).empty()) << "the driver must not be touched";
}

// The port forms of this platform (no device paths), a Windows-style
// option, and the version.
INSTANTIATE_TEST_SUITE_P(
    Usage, StickbridgeExeOptions,
    ::testing::ValuesIn(testing::UsageCasesWith({
        {"Version", {"-V"}, VersionText(), "", 0},
        {"SlashOption", {"/port"}, "", UsageError("unknown option \"/port\": options begin with -"), 2},
        {"PortZero",
         {"-p", "COM0"},
         "",
         UsageError("--port: \"COM0\" is no port: give n or COMn, n from 1 to 2147483647"),
         2},
        {"StopTakesNoOtherOption", {"--stop", "-d", "2"}, "", UsageError("--stop takes no other option"), 2},
        {"NoDevicePathsOnWindows",
         {"-p", "/dev/ttyS0"},
         "",
         UsageError("--port: \"/dev/ttyS0\" is no port: give n or COMn, n from 1 to 2147483647"),
         2},
    })),
    [](const ::testing::TestParamInfo<Invocation>& info) { return info.param.name; });

int Registry(const std::string& arguments) {
  const char* wine = std::getenv("STICKBRIDGE_WINE");
  const std::string command = std::string(wine != nullptr && *wine != '\0' ? wine : "wine") + " reg " + arguments +
                              " </dev/null >/dev/null 2>&1";
  return std::system(command.c_str());
}

// A COM port a serial driver announces is listed with its device name.
TEST(StickbridgeExeOptionsListPorts, ShowsTheComPortsTheSystemListsWithTheirDevices) {
  const std::string key = "\"HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM\"";
  ASSERT_EQ(Registry("add " + key + " /v \"\\Device\\StickbridgeTest17\" /t REG_SZ /d COM17 /f"), 0);
  Installed installed;
  WineProgram program(installed.exe(), {"--list-ports"}, "");
  EXPECT_EQ(program.Wait(kRunLimit), 0);
  Registry("delete " + key + " /v \"\\Device\\StickbridgeTest17\" /f");
  const std::string listing = program.Output();
  EXPECT_NE(listing.find("COM17  \\Device\\StickbridgeTest17\n"), std::string::npos) << listing;
  EXPECT_EQ(WithoutCarriageReturns(program.Errors()), "");
}

// A USB adapter that Windows' device list knows is listed as Device
// Manager names it, with its ids, texts and serial number.
TEST(StickbridgeExeOptionsListPorts, ShowsAUsbAdapterAsDeviceManagerNamesIt) {
  const std::string model = "\"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_5342";
  const std::string device = model + "\\STICK18\"";
  const std::vector<std::string> values = {"/v ClassGUID /t REG_SZ /d {4d36e978-e325-11ce-bfc1-08002be10318}",
                                           "/v Class /t REG_SZ /d Ports",
                                           "/v FriendlyName /t REG_SZ /d \"Stick Serial (COM18)\"",
                                           "/v Mfg /t REG_SZ /d Maker",
                                           "/v DeviceDesc /t REG_SZ /d Stick",
                                           "/v HardwareID /t REG_MULTI_SZ /d \"USB\\VID_1209&PID_5342&REV_0100\""};
  for (const std::string& value : values) ASSERT_EQ(Registry("add " + device + " " + value + " /f"), 0) << value;
  const std::string parameters = model + "\\STICK18\\Device Parameters\"";
  ASSERT_EQ(Registry("add " + parameters + " /v PortName /t REG_SZ /d COM18 /f"), 0);
  Installed installed;
  WineProgram program(installed.exe(), {"--list-ports"}, "");
  EXPECT_EQ(program.Wait(kRunLimit), 0);
  Registry("delete " + model + "\" /f");
  const std::string listing = program.Output();
  EXPECT_NE(listing.find("COM18\n    Stick Serial (COM18)\n"
                         "    USB 1209:5342, maker \"Maker\", product \"Stick\", serial \"STICK18\"\n"),
            std::string::npos)
      << listing;
  EXPECT_EQ(WithoutCarriageReturns(program.Errors()), "");
}

std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

const std::string kAttached =
    std::string(testing::kDriverFound) + "vJoy Device 2 is free\nAcquired vJoy Interface number 2\n\n";

// What a quiet run on device 2 prints from its start to ESC and its end.
const std::string kQuietRunToEsc = "Starting...\n\n" + kAttached +
                                   "Creating serial connection\nFound serial port\nConnected to serial port\n"
                                   "\nEverything is ready\n\nRunning...\nPress ESC to quit\n"
                                   "\n\nDetected ESC, quitting...\nClosed serial connection\n"
                                   "Disconnected from joystick\nClosing down...\n\n";

TEST(StickbridgeExeOptionsRun, AsksNothingPausesNotAndExitsWithZeroAfterEsc) {
  Installed installed;
  ControllerSim controller;
  const PtyAsComPort port(15, controller.SlavePath());
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  WineProgram program(installed.exe(), {"--port", "COM15", "--device", "2", "--quiet", "--no-pause"}, "",
                      installed.environment);
  ASSERT_TRUE(program.WaitForOutput("Press ESC to quit\n", kRunLimit)) << program.Output() << program.Errors();
  // ESC counts from the first poll on, after the controller's settle time.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (controller.Received().size() < 2 * ControllerSim::kFrameSize && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  EXPECT_EQ(program.Wait(kRunLimit), 0) << program.Errors();
  EXPECT_EQ(program.Output(), kQuietRunToEsc);
}

TEST(StickbridgeExeOptionsRun, AMissingPortIsExitStatusOneWithTheSystemsReasonAndTheRemedy) {
  Installed installed;
  WineProgram program(installed.exe(), {"-p", "19", "-d", "2", "--no-pause"}, "", installed.environment);
  EXPECT_EQ(program.Wait(kRunLimit), 1);
  EXPECT_EQ(program.Output(), "Starting...\n\n" + kAttached +
                                  "Creating serial connection\n"
                                  "ERROR: Handle was not attached. Reason: COM19 not available.\n"
                                  "Couldn't connect to COM port, quitting...\n"
                                  "Disconnected from joystick\nClosing down...\n\n");
  EXPECT_EQ(WithoutCarriageReturns(program.Errors()),
            "stickbridge: CreateFileA \\\\.\\COM19: File not found.\n"
            "stickbridge: stickbridge --list-ports lists the COM ports there are\n");
}

// --trace: the run prints as ever, and the file, written by the run's own
// thread, holds a line for each pass up to ESC, each reply in it.
TEST(StickbridgeExeOptionsRun, TracesEveryPassToTheFileAndPrintsAsEver) {
  Installed installed;
  ControllerSim controller;
  const PtyAsComPort port(16, controller.SlavePath());
  const Bytes reply = ControllerSim::Reply(0, 0, 0, 0, 0);
  controller.AnswerEveryPollWith(ControllerSim::Send(reply));
  controller.StartBackground(false);
  const std::string tracePath = installed.folder.Entry("run.trace");
  WineProgram program(installed.exe(), {"-p", "16", "-d", "2", "-q", "--no-pause", "--trace", WindowsPath(tracePath)},
                      "", installed.environment);
  ASSERT_TRUE(program.WaitForOutput("Press ESC to quit\n", kRunLimit)) << program.Output() << program.Errors();
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (controller.PollFrames() < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  EXPECT_EQ(program.Wait(kRunLimit), 0) << program.Errors();
  EXPECT_EQ(program.Output(), kQuietRunToEsc);

  const std::vector<std::string> lines = ReadLines(tracePath);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front() + "\n", kTraceHeader);
  const std::vector<testing::TracedPass> passes = testing::ReadTrace(JoinedLines(lines));
  ASSERT_GE(passes.size(), 20u);
  std::size_t fed = 0;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    EXPECT_EQ(passes[i].pass, i + 1) << "no pass left out";
    EXPECT_EQ(passes[i].sent, ControllerSim::kPollFrame);
    if (passes[i].did == "fed" && passes[i].got == reply && passes[i].values == "1000,1000,1000,1000,0") ++fed;
  }
  EXPECT_GT(fed, passes.size() / 2) << JoinedLines(lines).substr(0, 2000);
}

// A path where no trace is written, such as a device, ends the program at
// once: exit status 1, nothing asked, opened or printed but the cause.
TEST(StickbridgeExeOptionsRun, ATraceToADeviceIsRefusedBeforeAnythingIsOpened) {
  Installed installed;
  WineProgram program(installed.exe(), {"-q", "--trace", "NUL"}, "", installed.environment);
  EXPECT_EQ(program.Wait(kRunLimit), 1);
  EXPECT_EQ(program.Output(), "");
  EXPECT_EQ(WithoutCarriageReturns(program.Errors()),
            "stickbridge: --trace: cannot write the trace to \"NUL\"\n"
            "stickbridge: CreateFileA NUL: not a regular file\n");
  EXPECT_TRUE(ReadLines(installed.folder.Entry("calls.log")).empty()) << "the driver must not be touched";
}

// Ctrl+C at the closing wait counts as the key: the program still ends
// with the run's exit status. Unhandled, Windows would end it with
// 0xC000013A and Wine with 0.
TEST(StickbridgeExeOptionsRun, CtrlCAtTheClosingWaitKeepsTheRunsExitStatus) {
  Installed installed;
  WineProgram program(installed.exe(), {"-p", "19", "-d", "2"}, "", installed.environment, true);
  ASSERT_TRUE(program.WaitForOutput("Closing down...\n\nPress any key to continue", kRunLimit))
      << program.Output() << program.Errors();
  program.Signal(SIGINT);
  // Wine's "pause" itself saw no key: it ends with its input.
  std::this_thread::sleep_for(milliseconds(200));
  program.CloseInput();
  EXPECT_EQ(program.Wait(kRunLimit), 1) << program.Errors();
}

// The three options of the run's extras together: axes over the driver's
// whole range (0, 999, 1000 and 2000 reaching vJoy as 1, 16368, 16384 and
// 32768), a failsafe that centres them on silence with the button let go,
// and the view, a line a second on a pipe. A machine busy enough to hold
// replies up for the failsafe's time may centre the joystick more often
// than the silence does; each time is one line and the next reply another.
// The centring's line gives the time that really passed when the cycle's
// look came after the failsafe's.
TEST(StickbridgeExeOptionsRun, FullRangeFailsafeAndViewOnAPipe) {
  Installed installed;
  ControllerSim controller;
  const PtyAsComPort port(17, controller.SlavePath());
  const Bytes ends = ControllerSim::Reply(-1000, -1, 0, 1000, 780);
  for (int i = 0; i < 150; ++i) controller.Then(ControllerSim::Send(ends));
  for (int i = 0; i < 100; ++i) controller.Then(ControllerSim::Silence());
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(-1000, -1, 0, 1000, 0)));
  controller.StartBackground(false);
  WineProgram program(installed.exe(), {"-p", "17", "--no-pause", "--full-range", "--failsafe=300", "--view"}, "",
                      installed.environment);
  // The replies after the silence release the button.
  const std::vector<std::string> fedAgainCalls = testing::RecordingDriver::FeedCalls(1, 16368, 16384, 32768, 0);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  for (bool fedAgain = false; !fedAgain && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(20));
    const std::vector<std::string> calls = ReadLines(installed.folder.Entry("calls.log"));
    fedAgain = std::search(calls.begin(), calls.end(), fedAgainCalls.begin(), fedAgainCalls.end()) != calls.end();
  }
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  EXPECT_EQ(program.Wait(kRunLimit), 0) << program.Errors();

  const std::string output = WithoutCarriageReturns(program.Output());
  const std::string view = "(run |wait|lost) [ 0-9]{3}/[0-9 ]{3} X\\[[^\\n]*\n";
  const std::string failsafe = "No reply for 300 ms: sticks centred( after [0-9]+ ms)?\n(" + view +
                               ")*Replies came again: sticks follow the controller\n";
  const std::regex run(std::string("Starting\\.\\.\\.\n\n[\\s\\S]*Press ESC to quit\n(") + view + ")*(" + failsafe +
                       "(" + view + ")*)+\n\nDetected ESC, quitting\\.\\.\\.\nClosed serial connection\n" +
                       "Disconnected from joystick\nClosing down\\.\\.\\.\n\n");
  EXPECT_TRUE(std::regex_match(output, run)) << output;
  EXPECT_NE(output.find("run  "), std::string::npos) << "a line of the view within the replies";
  EXPECT_EQ(output.find("L vert:"), std::string::npos) << "the view takes the place of the log lines";

  const std::vector<std::string> calls = ReadLines(installed.folder.Entry("calls.log"));
  const auto feedOf = [&](const std::vector<std::string>& feed) {
    return std::search(calls.begin(), calls.end(), feed.begin(), feed.end());
  };
  const auto fed = feedOf(testing::RecordingDriver::FeedCalls(1, 16368, 16384, 32768, 1));
  const auto centred = feedOf(testing::RecordingDriver::FeedCalls(16384, 16384, 16384, 16384, 0));
  const auto fedAgain = feedOf(fedAgainCalls);
  EXPECT_TRUE(fed < centred && centred < fedAgain && fedAgain != calls.end()) << ::testing::PrintToString(calls);
}

}  // namespace
}  // namespace stickbridge::wine
