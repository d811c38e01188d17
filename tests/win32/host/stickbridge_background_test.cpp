// The real stickbridge.exe and stickbridgew.exe under Wine, as a pilot sets
// them up: --autostart and --no-autostart against Wine's registry, and a
// bridge started with --background that waits for its COM port, feeds the
// stand-in vJoy once the port is there, writes its log, and ends in order
// on --stop. Wine here has no desktop, so the icon is never shown: its log
// line says so, and the icon's behaviour is tested at the Win32 seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/controller_sim.h"
#include "tests/support/recording_driver.h"
#include "tests/win32/host/wine_session.h"

namespace stickbridge::wine {
namespace {

namespace fs = std::filesystem;
using testing::ControllerSim;
using ::testing::ElementsAreArray;
using testing::RecordingDriver;

constexpr milliseconds kRunLimit{30000};
// The commands promise to be back within 3 s; the limit here leaves a busy
// machine room (--stop itself waits up to 10 s for a bridge still ending),
// and the figures are printed, not asserted.
constexpr milliseconds kCommandLimit{20000};

std::string UserName() {
  const passwd* user = getpwuid(getuid());
  return user != nullptr ? user->pw_name : "";
}

// %LOCALAPPDATA%\stickbridge of the prefix's user (Wine sets the variable
// from the prefix, whatever the environment says).
std::string LogFolder() { return Prefix() + "/drive_c/users/" + UserName() + "/AppData/Local/stickbridge"; }
std::string LogPath() { return LogFolder() + "/stickbridge.log"; }

const std::string kRunKey = "\"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\"";

// What `reg query` prints, CRs taken out; empty when it failed.
std::string RegistryQuery(const std::string& arguments) {
  const char* wine = std::getenv("STICKBRIDGE_WINE");
  const std::string command = std::string(wine != nullptr && *wine != '\0' ? wine : "wine") + " reg query " +
                              arguments + " </dev/null 2>/dev/null";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char chunk[512];
  for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, count);
  return pclose(pipe) == 0 ? WithoutCarriageReturns(output) : "";
}

// The folder of both programs and the stand-in library; the log and the
// Run value start afresh, and whatever a case left running is stopped.
struct Installation {
  Installation() {
    folder.CopyIn(Artifact("STICKBRIDGE_EXE"));
    folder.CopyIn(Artifact("STICKBRIDGEW_EXE"));
    folder.CopyIn(Artifact("FAKE_VJOY_DLL"));
    environment["FAKE_VJOY_LOG"] = WindowsPath(calls());
    std::error_code ignored;
    fs::remove_all(LogFolder(), ignored);
  }
  ~Installation() { Run({"--stop"}); }
  std::string exe() const { return folder.Entry("stickbridge.exe"); }
  std::string calls() const { return folder.Entry("calls.log"); }
  // Runs stickbridge.exe to its end: its exit code and output.
  int Run(const std::vector<std::string>& arguments, std::string* output = nullptr,
          const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> settings = environment;
    for (const auto& [name, value] : extra) settings[name] = value;
    WineProgram program(exe(), arguments, "", settings);
    const int status = program.Wait(kCommandLimit);
    if (output != nullptr) *output = program.Output() + WithoutCarriageReturns(program.Errors());
    return status;
  }
  TempFolder folder;
  std::map<std::string, std::string> environment;
};

// The log's lines without their times; each line that holds text must
// begin with one.
std::vector<std::string> LogLines() {
  static const std::regex stamped(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.*))");
  std::vector<std::string> lines;
  for (std::string line : ReadLines(LogPath())) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch parts;
    if (line.empty() || !std::regex_match(line, parts, stamped)) {
      lines.push_back(line.empty() ? "" : "UNSTAMPED " + line);
      continue;
    }
    lines.push_back(parts[2]);
  }
  return lines;
}

bool WaitForLogLine(const std::string& wanted, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> lines = LogLines();
    if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

bool WaitForCalls(const std::string& path, const std::vector<std::string>& wanted, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> calls = ReadLines(path);
    if (std::search(calls.begin(), calls.end(), wanted.begin(), wanted.end()) != calls.end()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(StickbridgeBackground, AutostartRegistersTheBackgroundProgramAndNoAutostartRemovesIt) {
  Installation installation;
  const std::string program = WindowsPath(installation.folder.Entry("stickbridgew.exe"));
  std::string output;
  ASSERT_EQ(installation.Run({"--autostart", "-p", "7", "--failsafe"}, &output), 0) << output;
  // Registering again replaces the first.
  ASSERT_EQ(installation.Run({"--autostart", "--full-range", "-d", "3", "--port", "com12", "-q"}, &output), 0)
      << output;
  const std::string data = "\"" + program + "\" --background -p COM12 -d 3 --full-range -q";
  EXPECT_EQ(output, "Registered to start at logon: " + data + "\n");
  EXPECT_EQ(RegistryQuery(kRunKey + " /v stickbridge"),
            "\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n"
            "    stickbridge    REG_SZ    " +
                data + "\n\n");

  ASSERT_EQ(installation.Run({"--no-autostart"}, &output), 0);
  EXPECT_EQ(output, "Removed the start at logon\n");
  EXPECT_EQ(RegistryQuery(kRunKey + " /v stickbridge"), "") << "the value is gone";
  ASSERT_EQ(installation.Run({"--no-autostart"}, &output), 0);
  EXPECT_EQ(output, "No start at logon was registered\n");
}

const std::vector<std::string> kAttachCalls = {"vJoyEnabled()",
                                               "GetvJoyManufacturerString()",
                                               "GetvJoyProductString()",
                                               "GetvJoySerialNumberString()",
                                               "GetVJDStatus(2)",
                                               "AcquireVJD(2)",
                                               "ResetVJD(2)"};

// No desktop under Wine: the tray's one line, wherever it came among the
// run's, is taken out and counted.
std::size_t TakeOutIconLines(std::vector<std::string>& lines) {
  const auto isIconLine = [](const std::string& line) { return line.find("notification area") != std::string::npos; };
  const auto count = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), isIconLine));
  lines.erase(std::remove_if(lines.begin(), lines.end(), isIconLine), lines.end());
  return count;
}

TEST(StickbridgeBackground, WaitsForItsPortFeedsFromItOnceThereIgnoresEscAndStopEndsItInOrder) {
  Installation installation;
  std::string output;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(installation.Run({"--background", "-p", "23", "-d", "2"}, &output), 0) << output;
  std::printf("--background returned after %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  EXPECT_EQ(output, "Started in the background; its log: C:\\users\\" + UserName() +
                        "\\AppData\\Local\\stickbridge\\stickbridge.log\n");
  ASSERT_TRUE(WaitForLogLine("Waiting for COM23...", kRunLimit)) << ::testing::PrintToString(LogLines());

  // The controller is plugged in after the start.
  ControllerSim controller;
  const PtyAsComPort port(23, controller.SlavePath());
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(10, 20, 30, 40, 780)));
  controller.StartBackground(false);
  ASSERT_TRUE(WaitForCalls(installation.calls(), RecordingDriver::FeedCalls(1010, 1020, 1030, 1040, 1, 2), kRunLimit))
      << ::testing::PrintToString(LogLines());
  // ESC, in whichever window, is no stop here: the next reply is fed.
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, kCommandLimit), 0);
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(-10, -20, -30, -40, -780)));
  ASSERT_TRUE(WaitForCalls(installation.calls(), RecordingDriver::FeedCalls(990, 980, 970, 960, 0, 2), kRunLimit))
      << ::testing::PrintToString(LogLines());

  const auto stopAsked = std::chrono::steady_clock::now();
  ASSERT_EQ(installation.Run({"--stop"}, &output), 0) << output << ::testing::PrintToString(ReadLines(LogPath()));
  std::printf("--stop returned after %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAsked).count());
  EXPECT_EQ(output, "Stopped the bridge running in the background\n");

  std::vector<std::string> lines = LogLines();
  EXPECT_EQ(TakeOutIconLines(lines), 1u) << "Wine has no desktop for the icon";
  EXPECT_THAT(lines, ElementsAreArray<std::string>({"Starting...",
                                                    "",
                                                    "Creating vJoy connection",
                                                    "Driver found:",
                                                    "Vendor:Shaul Eizikovich, Product:vJoy - Virtual Joystick, "
                                                    "Ver:2.1.9",
                                                    "vJoy Device 2 is free",
                                                    "Acquired vJoy Interface number 2",
                                                    "",
                                                    "Creating serial connection",
                                                    "ERROR: Handle was not attached. Reason: COM23 not available.",
                                                    "stickbridge: CreateFileA \\\\.\\COM23: File not found.",
                                                    "stickbridge: stickbridge --list-ports lists the COM ports there "
                                                    "are",
                                                    "Waiting for COM23...",
                                                    "Creating serial connection",
                                                    "Found serial port",
                                                    "Connected to serial port",
                                                    "",
                                                    "Everything is ready",
                                                    "",
                                                    "Running...",
                                                    "Closed serial connection",
                                                    "Disconnected from joystick",
                                                    "Closing down...",
                                                    ""}));

  // Quiet: no line for each report; the device is let go last.
  const std::vector<std::string> calls = ReadLines(installation.calls());
  ASSERT_GT(calls.size(), kAttachCalls.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + kAttachCalls.size()), kAttachCalls);
  EXPECT_EQ(calls.back(), "RelinquishVJD(2)");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RelinquishVJD(2)"), 1);

  ASSERT_EQ(installation.Run({"--stop"}, &output), 1);
  EXPECT_EQ(output, "No bridge is running in the background\n");
}

// A second bridge for the device the first holds fails as a second feeder
// does, with its cause in the log, and does not stay behind.
TEST(StickbridgeBackground, ASecondForAHeldDeviceFailsWithTheCauseInTheLogAndEnds) {
  Installation installation;
  std::string output;
  ASSERT_EQ(installation.Run({"--background", "-p", "24"}, &output), 0) << output;
  ASSERT_TRUE(WaitForLogLine("Waiting for COM24...", kRunLimit)) << ::testing::PrintToString(LogLines());
  const std::string secondCalls = installation.folder.Entry("second.log");
  ASSERT_EQ(installation.Run({"--background", "-p", "24"}, &output,
                             {{"FAKE_VJOY_STATUS", "2"}, {"FAKE_VJOY_LOG", WindowsPath(secondCalls)}}),
            0)
      << output;
  ASSERT_TRUE(WaitForLogLine("Couldn't connect to vJoy, quitting...", kRunLimit))
      << ::testing::PrintToString(LogLines());
  ASSERT_TRUE(WaitForCalls(secondCalls, {"GetVJDStatus(1)", "RelinquishVJD(1)"}, kRunLimit));
  const std::vector<std::string> lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "vJoy Device 1 is already owned by another feeder"), lines.end());
  // One --stop ends the first, and finds no other left to wait for.
  ASSERT_EQ(installation.Run({"--stop"}, &output), 0) << output;
  EXPECT_EQ(installation.Run({"--stop"}, &output), 1) << output;
  const std::vector<std::string> after = LogLines();
  EXPECT_EQ(std::count(after.begin(), after.end(), "Closing down..."), 2) << ::testing::PrintToString(after);
}

}  // namespace
}  // namespace stickbridge::wine
