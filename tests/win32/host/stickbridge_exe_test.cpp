// The real stickbridge.exe under Wine, as a user runs it: the dialogue
// through a pipe, a controller on a pty mapped as its COM port, our
// stand-in vJoy library as its driver, and ESC pressed through Wine's input
// queue. Each case checks the whole transcript, every driver call and the
// exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/controller_frames.h"
#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/recording_driver.h"
#include "tests/win32/host/wine_session.h"

namespace stickbridge::wine {
namespace {

namespace fs = std::filesystem;
using testing::ControllerSim;
using ::testing::ElementsAreArray;
using testing::RecordingDriver;

constexpr milliseconds kRunLimit{30000};

// The dialogue's answers come through a pipe and are not echoed.
const std::string kDialogue = testing::kPrompts + testing::kStarting;
const std::string kDriverFound = testing::kDriverFound;
// What Wine's "pause" prints when standard input is at its end.
const std::string kClosing = testing::kClosingDown + std::string("Press any key to continue... ");

std::vector<std::string> AttachCalls(int device, bool acquired) {
  std::vector<std::string> calls = {"vJoyEnabled()",
                                    "GetvJoyManufacturerString()",
                                    "GetvJoyProductString()",
                                    "GetvJoySerialNumberString()",
                                    "GetVJDStatus(" + std::to_string(device) + ")",
                                    "AcquireVJD(" + std::to_string(device) + ")"};
  if (acquired) calls.push_back("ResetVJD(" + std::to_string(device) + ")");
  return calls;
}

// One run's folder: the program, and the stand-in library beside it unless
// the case is about a missing one.
struct Installation {
  explicit Installation(bool withDriver) {
    folder.CopyIn(Artifact("STICKBRIDGE_EXE"));
    if (withDriver) folder.CopyIn(Artifact("FAKE_VJOY_DLL"));
    environment["FAKE_VJOY_LOG"] = WindowsPath(log());
  }
  std::string exe() const { return folder.Entry("stickbridge.exe"); }
  std::string log() const { return folder.Entry("calls.log"); }
  TempFolder folder;
  std::map<std::string, std::string> environment;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Runs of one repeated element become one: how often a reply is fed
// depends on how the two processes happen to interleave, what is fed and in
// which order does not.
template <typename T>
std::vector<T> Collapse(const std::vector<T>& items) {
  std::vector<T> once;
  for (const T& item : items) {
    if (once.empty() || once.back() != item) once.push_back(item);
  }
  return once;
}

// The feeds among a run's driver calls, five calls each.
std::vector<std::vector<std::string>> Feeds(const std::vector<std::string>& calls, std::size_t from, std::size_t to) {
  std::vector<std::vector<std::string>> feeds;
  for (std::size_t i = from; i + 5 <= to; i += 5) feeds.emplace_back(calls.begin() + i, calls.begin() + i + 5);
  return feeds;
}

TEST(StickbridgeExe, FeedsEveryReplyFromCom12UntilEscAndShutsDownInOrder) {
  Installation installation(true);
  // Each reply stays the controller's answer until the joystick has had it;
  // the start frame gets no answer, as from the real controller.
  ControllerSim controller;
  const PtyAsComPort port(12, controller.SlavePath());
  // Values at the edges of the decoding and the button latch: pressed by
  // 780, held through 0 and 5, released by -780.
  const std::vector<Bytes> replies = {
      ControllerSim::Reply(0, 0, 0, 0, 780), ControllerSim::Reply(-1, -1000, 1000, -32768, 0),
      ControllerSim::Reply(32767, 0x1311, -5, 0x0011, 5), ControllerSim::Reply(100, 200, 300, 400, -780)};
  const std::vector<std::vector<std::string>> expectedFeeds = {
      RecordingDriver::FeedCalls(1000, 1000, 1000, 1000, 1, 2), RecordingDriver::FeedCalls(999, 0, 2000, -31768, 1, 2),
      RecordingDriver::FeedCalls(33767, 5881, 995, 1017, 1, 2),
      RecordingDriver::FeedCalls(1100, 1200, 1300, 1400, 0, 2)};
  const std::vector<std::string> expectedLogLines = {
      "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 1",
      "L vert: 0     | L hori: 999   | R vert: -31768 | R hori: 2000  | btn: 1",
      "L vert: 5881  | L hori: 33767 | R vert: 1017  | R hori: 995   | btn: 1",
      "L vert: 1200  | L hori: 1100  | R vert: 1400  | R hori: 1300  | btn: 0"};
  controller.AnswerEveryPollWith(ControllerSim::Send(replies[0]));
  controller.StartBackground(false);

  WineProgram program(installation.exe(), {}, "12\n2\n0\n", installation.environment);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  std::size_t fed = 0;
  while (fed < replies.size() && std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> calls = ReadLines(installation.log());
    const std::size_t feedsStart = AttachCalls(2, true).size();
    for (const auto& feed : Feeds(calls, feedsStart, calls.size())) {
      if (fed < replies.size() && feed == expectedFeeds[fed] && ++fed < replies.size())
        controller.AnswerEveryPollWith(ControllerSim::Send(replies[fed]));
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(fed, replies.size()) << program.Output() << program.Errors();
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  ASSERT_EQ(program.Wait(milliseconds(10000)), 0) << program.Output() << program.Errors();

  const std::string head = kDialogue + kDriverFound + testing::DeviceAcquired(2) + testing::kReady;
  const std::string tail = testing::kEsc + testing::kTeardown + kClosing;
  const std::string transcript = program.Output();
  ASSERT_GE(transcript.size(), head.size() + tail.size()) << transcript;
  EXPECT_EQ(transcript.substr(0, head.size()), head);
  EXPECT_EQ(transcript.substr(transcript.size() - tail.size()), tail);
  const std::vector<std::string> logLines =
      Lines(transcript.substr(head.size(), transcript.size() - head.size() - tail.size()));
  EXPECT_THAT(Collapse(logLines), ElementsAreArray(expectedLogLines)) << transcript;

  // Each fed report is one log line and five driver calls, and the device
  // goes back last.
  const std::vector<std::string> calls = ReadLines(installation.log());
  const std::vector<std::string> attach = AttachCalls(2, true);
  ASSERT_EQ(calls.size(), attach.size() + 5 * logLines.size() + 1) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + attach.size()), attach);
  EXPECT_THAT(Collapse(Feeds(calls, attach.size(), calls.size() - 1)), ElementsAreArray(expectedFeeds));
  EXPECT_EQ(calls.back(), "RelinquishVJD(2)");

  // On the wire: the start frame once, then nothing but whole polls. The
  // last frame may still be on its way through the pty when the program's
  // exit is seen.
  controller.StopBackground();
  controller.Drain(milliseconds(100));
  const Bytes wire = controller.Received();
  ASSERT_GE(wire.size(), StartFrame.size() * (1 + logLines.size()));
  EXPECT_EQ(wire.size() % StartFrame.size(), 0u);
  EXPECT_TRUE(std::equal(StartFrame.begin(), StartFrame.end(), wire.begin()));
  for (std::size_t at = StartFrame.size(); at + PollFrame.size() <= wire.size(); at += PollFrame.size()) {
    ASSERT_TRUE(std::equal(PollFrame.begin(), PollFrame.end(), wire.begin() + static_cast<std::ptrdiff_t>(at)))
        << "frame at byte " << at;
  }
}

// Waits until the driver's log holds a feed of these calls after the given
// line; false when the run's time is up first.
bool WaitForFeed(const Installation& installation, const std::vector<std::string>& feed, std::size_t from,
                 std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> calls = ReadLines(installation.log());
    for (const auto& fed : Feeds(calls, from, calls.size())) {
      if (fed == feed) return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// The controller's pty hangs up, as a USB serial adapter pulled out, and
// COM16 is then linked to a new pty, as the adapter plugged in again: the
// exe lets the dead port go, finds the new one on its own, greets the
// controller on it and feeds its replies to the device it still holds.
TEST(StickbridgeExe, GoesOnFeedingTheSameDeviceWhenTheComPortComesBackOnANewPty) {
  Installation installation(true);
  ControllerSim controller;
  auto port = std::make_unique<PtyAsComPort>(16, controller.SlavePath());
  const Bytes before = ControllerSim::Reply(1, 2, 3, 4, 780);
  const Bytes after = ControllerSim::Reply(-5, -6, -7, -8, -780);
  const std::vector<std::string> fedBefore = RecordingDriver::FeedCalls(1001, 1002, 1003, 1004, 1);
  const std::vector<std::string> fedAfter = RecordingDriver::FeedCalls(995, 994, 993, 992, 0);
  controller.AnswerEveryPollWith(ControllerSim::Send(before));
  controller.StartBackground(false);

  WineProgram program(installation.exe(), {}, "16\n\n\n", installation.environment);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  const std::size_t feedsStart = AttachCalls(1, true).size();
  ASSERT_TRUE(WaitForFeed(installation, fedBefore, feedsStart, deadline)) << program.Output() << program.Errors();

  controller.AnswerEveryPollWith(ControllerSim::HangUp());
  const std::string lost = "Lost serial connection, waiting for COM16...\n";
  ASSERT_TRUE(program.WaitForOutput(lost, kRunLimit)) << program.Output() << program.Errors();
  const std::size_t callsWhileLost = ReadLines(installation.log()).size();
  // Long enough for a try or two to find nothing.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(ReadLines(installation.log()).size(), callsWhileLost) << "no driver call while the port is gone";

  port.reset();
  controller.AnswerEveryPollWith(ControllerSim::Send(after));
  controller.PlugInAgain();
  port = std::make_unique<PtyAsComPort>(16, controller.SlavePath());
  ASSERT_TRUE(WaitForFeed(installation, fedAfter, callsWhileLost, deadline)) << program.Output() << program.Errors();
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  ASSERT_EQ(program.Wait(milliseconds(10000)), 0) << program.Output() << program.Errors();

  const std::string head = kDialogue + kDriverFound +
                           "vJoy Device 1 is free\nAcquired vJoy Interface number 1\n\n"
                           "Creating serial connection\nFound serial port\nConnected to serial port\n"
                           "\nEverything is ready\n\nRunning...\nPress ESC to quit\n";
  const std::string back = "Creating serial connection\nFound serial port\nConnected to serial port\n";
  const std::string tail =
      "\n\nDetected ESC, quitting...\nClosed serial connection\nDisconnected from joystick\n" + kClosing;
  const std::string logBefore = "L vert: 1002  | L hori: 1001  | R vert: 1004  | R hori: 1003  | btn: 1";
  const std::string logAfter = "L vert: 994   | L hori: 995   | R vert: 992   | R hori: 993   | btn: 0";
  const std::string transcript = program.Output();
  const std::size_t lostAt = transcript.find(lost);
  ASSERT_NE(lostAt, std::string::npos) << transcript;
  ASSERT_GE(transcript.size(), head.size() + tail.size()) << transcript;
  EXPECT_EQ(transcript.substr(0, head.size()), head);
  EXPECT_EQ(transcript.substr(transcript.size() - tail.size()), tail);
  EXPECT_THAT(Collapse(Lines(transcript.substr(head.size(), lostAt - head.size()))), ElementsAreArray({logBefore}));
  const std::size_t backAt = lostAt + lost.size();
  EXPECT_EQ(transcript.substr(backAt, back.size()), back) << transcript;
  const std::size_t logAfterAt = backAt + back.size();
  EXPECT_THAT(Collapse(Lines(transcript.substr(logAfterAt, transcript.size() - tail.size() - logAfterAt))),
              ElementsAreArray({logAfter}));
  // Standard error has the loss's cause and nothing else: the call that
  // first found the hung-up line gone, which depends on where in its pass
  // the program was, with Wine's words for ERROR_NOT_READY, or for the
  // ERROR_BROKEN_PIPE that ends a wait's read pending at the hang-up.
  EXPECT_THAT(
      WithoutCarriageReturns(program.Errors()),
      ::testing::MatchesRegex(R"(stickbridge: (WriteFile|ClearCommError|ReadFile|SetCommTimeouts) \\\\\.\\COM16: )"
                              R"((Not ready|Broken pipe)\.)"
                              "\n"));

  // One acquire for the whole run; the device keeps the values fed before
  // the loss until the new line's first reply.
  const std::vector<std::string> calls = ReadLines(installation.log());
  const std::vector<std::string> attach = AttachCalls(1, true);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "AcquireVJD(1)"), 1) << ::testing::PrintToString(calls);
  ASSERT_EQ((calls.size() - attach.size() - 1) % 5, 0u) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + attach.size()), attach);
  EXPECT_THAT(Collapse(Feeds(calls, attach.size(), calls.size() - 1)), ElementsAreArray({fedBefore, fedAfter}));
  EXPECT_EQ(calls.back(), "RelinquishVJD(1)");

  // The new line got a StartFrame first, then nothing but polls.
  controller.StopBackground();
  controller.Drain(milliseconds(100));
  const Bytes wire = controller.ReceivedOnLine(1);
  ASSERT_GE(wire.size(), 2 * StartFrame.size());
  EXPECT_TRUE(std::equal(StartFrame.begin(), StartFrame.end(), wire.begin()));
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

enum class Port { None, Pty, NoSerialDevice };

struct FailedRun {
  const char* name;
  bool driverInstalled;
  std::map<std::string, std::string> answers;  // of the stand-in library
  Port port;
  std::string transcript;  // after the dialogue
  std::vector<std::string> calls;
};

class StickbridgeExeFailure : public ::testing::TestWithParam<FailedRun> {};

TEST_P(StickbridgeExeFailure, ReportsItReleasesTheDeviceAndExitsWithZero) {
  const FailedRun& run = GetParam();
  Installation installation(run.driverInstalled);
  for (const auto& [name, value] : run.answers) installation.environment[name] = value;
  std::unique_ptr<PtyComPort> pty;
  std::unique_ptr<ComLink> link;
  if (run.port == Port::Pty) pty = std::make_unique<PtyComPort>(14);
  if (run.port == Port::NoSerialDevice) link = std::make_unique<ComLink>(14, "/dev/null");

  WineProgram program(installation.exe(), {}, "14\n\n\n", installation.environment);
  EXPECT_EQ(program.Wait(kRunLimit), 0) << program.Errors();
  EXPECT_EQ(program.Output(), kDialogue + run.transcript + kClosing);
  EXPECT_THAT(ReadLines(installation.log()), ElementsAreArray(run.calls));
  if (pty) {
    EXPECT_TRUE(pty->Read(1, milliseconds(0)).empty()) << "nothing may be sent to the controller";
  }
}

const std::string kNotAttached = testing::kNoJoystickQuit;
const std::string kAttached = kDriverFound + testing::DeviceAcquired(1) + "\n";
const std::string kPortFailed = testing::kNoPortQuit;
// Wine's words for ERROR_MOD_NOT_FOUND.
const std::string kModuleNotFound = "Module not found.";

std::vector<std::string> With(std::vector<std::string> calls, const std::string& last) {
  calls.push_back(last);
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StickbridgeExeFailure,
    ::testing::Values(
        FailedRun{"DriverLibraryMissing", false, {}, Port::Pty, testing::kDriverNotEnabled + kNotAttached, {}},
        FailedRun{"DriverDisabled",
                  true,
                  {{"FAKE_VJOY_ENABLED", "0"}},
                  Port::Pty,
                  testing::kDriverNotEnabled + kNotAttached,
                  {"vJoyEnabled()", "RelinquishVJD(1)"}},
        FailedRun{"DeviceOwnedByAnotherFeeder",
                  true,
                  {{"FAKE_VJOY_STATUS", "2"}},
                  Port::Pty,
                  kDriverFound + "vJoy Device 1 is already owned by another feeder\nCannot continue\n" + kNotAttached,
                  {"vJoyEnabled()", "GetvJoyManufacturerString()", "GetvJoyProductString()",
                   "GetvJoySerialNumberString()", "GetVJDStatus(1)", "RelinquishVJD(1)"}},
        FailedRun{"DeviceMissing",
                  true,
                  {{"FAKE_VJOY_STATUS", "3"}},
                  Port::Pty,
                  kDriverFound + "vJoy Device 1 is not installed or disabled\nCannot continue\n" + kNotAttached,
                  {"vJoyEnabled()", "GetvJoyManufacturerString()", "GetvJoyProductString()",
                   "GetvJoySerialNumberString()", "GetVJDStatus(1)", "RelinquishVJD(1)"}},
        FailedRun{"AcquireRefused",
                  true,
                  {{"FAKE_VJOY_ACQUIRE", "0"}},
                  Port::Pty,
                  kDriverFound + "vJoy Device 1 is free\nFailed to acquire vJoy Interface number 1\n" + kNotAttached,
                  With(AttachCalls(1, false), "RelinquishVJD(1)")},
        FailedRun{"PortMissing",
                  true,
                  {},
                  Port::None,
                  kAttached + testing::kCreatingSerial + testing::PortNotAvailable("COM14") + kPortFailed,
                  With(AttachCalls(1, true), "RelinquishVJD(1)")},
        FailedRun{"PortIsNoSerialDevice",
                  true,
                  {},
                  Port::NoSerialDevice,
                  kAttached + testing::kSerialFound + testing::kNoSerialParameters + kPortFailed,
                  With(AttachCalls(1, true), "RelinquishVJD(1)")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Where vJoy's library is loaded from ---

// A copy of the stand-in library at one place: beside the program, in vJoy's
// installation folder inside the Wine prefix, in the folder the program is
// started from, or in a folder on PATH.
enum class Copy { None, BesideTheProgram, ThirtyTwoBitBesideTheProgram, InstallFolder, CurrentFolder, OnPath };

// vJoy's installation folder for a 64-bit program, inside the Wine prefix,
// made for one case and removed with everything in it.
class VJoyInstallation {
 public:
  VJoyInstallation() : root_(Prefix() + "/drive_c/Program Files/vJoy") {
    fs::create_directories(root_ + "/x64");
    fs::copy_file(Artifact("FAKE_VJOY_DLL"), root_ + "/x64/vJoyInterface.dll", fs::copy_options::overwrite_existing);
  }
  ~VJoyInstallation() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  VJoyInstallation(const VJoyInstallation&) = delete;
  VJoyInstallation& operator=(const VJoyInstallation&) = delete;

 private:
  std::string root_;
};

const std::string kInstalledLibrary = "C:\\Program Files\\vJoy\\x64\\vJoyInterface.dll";

struct LibraryPlaces {
  const char* name;
  std::vector<Copy> copies;
  Copy loaded;  // None: the driver reads as not enabled
};

class StickbridgeExeLibrarySearch : public ::testing::TestWithParam<LibraryPlaces> {};

TEST_P(StickbridgeExeLibrarySearch, LoadsOnlyFromTheProgramsFolderOrVJoysOwn) {
  const LibraryPlaces& places = GetParam();
  const auto has = [&](Copy copy) {
    return std::find(places.copies.begin(), places.copies.end(), copy) != places.copies.end();
  };
  Installation installation(has(Copy::BesideTheProgram));
  if (has(Copy::ThirtyTwoBitBesideTheProgram)) {
    const std::string library32 = std::getenv("FAKE_VJOY_DLL_32") ? std::getenv("FAKE_VJOY_DLL_32") : "";
    if (library32.empty()) GTEST_SKIP() << "no 32-bit mingw compiler: g++-mingw-w64-i686-posix";
    installation.folder.CopyIn(library32);
  }
  std::unique_ptr<VJoyInstallation> vJoy;
  if (has(Copy::InstallFolder)) vJoy = std::make_unique<VJoyInstallation>();
  TempFolder currentFolder, pathFolder;
  if (has(Copy::CurrentFolder)) currentFolder.CopyIn(Artifact("FAKE_VJOY_DLL"));
  if (has(Copy::OnPath)) pathFolder.CopyIn(Artifact("FAKE_VJOY_DLL"));
  installation.environment["WINEPATH"] = WindowsPath(pathFolder.Path());
  installation.environment["FAKE_VJOY_LOAD_LOG"] = WindowsPath(installation.folder.Entry("loads.log"));

  WineProgram program(installation.exe(), {}, "14\n\n\n", installation.environment, false, currentFolder.Path());
  EXPECT_EQ(program.Wait(kRunLimit), 0) << program.Errors();

  const std::string besideTheProgram = WindowsPath(installation.folder.Entry("vJoyInterface.dll"));
  std::vector<std::string> loads;
  if (places.loaded == Copy::BesideTheProgram) loads = {besideTheProgram};
  if (places.loaded == Copy::InstallFolder) loads = {kInstalledLibrary};
  EXPECT_THAT(ReadLines(installation.folder.Entry("loads.log")), ElementsAreArray(loads));

  std::string errors = program.Errors();
  errors.erase(std::remove(errors.begin(), errors.end(), '\r'), errors.end());
  if (places.loaded != Copy::None) {
    EXPECT_EQ(program.Output(), kDialogue + kAttached +
                                    "Creating serial connection\n"
                                    "ERROR: Handle was not attached. Reason: COM14 not available.\n" +
                                    kPortFailed + kClosing);
    return;
  }
  EXPECT_EQ(program.Output(), kDialogue +
                                  "Creating vJoy connection\nvJoy driver not enabled: Failed Getting vJoy "
                                  "attributes.\n" +
                                  kNotAttached + kClosing);
  // The cause names every file that was looked for, or the one refused.
  if (has(Copy::ThirtyTwoBitBesideTheProgram)) {
    EXPECT_EQ(errors, "stickbridge: LoadLibraryExW " + besideTheProgram +
                          ": not a 64-bit library (one for the other bitness?); remove it, and the 64-bit one vJoy "
                          "installs in C:\\Program Files\\vJoy\\x64\\ is used\n");
  } else {
    EXPECT_EQ(errors, "stickbridge: LoadLibraryExW " + besideTheProgram + " or " + kInstalledLibrary + ": " +
                          kModuleNotFound + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, StickbridgeExeLibrarySearch,
    ::testing::Values(LibraryPlaces{"NeverFromTheCurrentFolderOrPath", {Copy::CurrentFolder, Copy::OnPath}, Copy::None},
                      LibraryPlaces{"FromVJoysFolderWhenNoneIsBesideTheProgram",
                                    {Copy::InstallFolder, Copy::CurrentFolder, Copy::OnPath},
                                    Copy::InstallFolder},
                      LibraryPlaces{"BesideTheProgramFirst",
                                    {Copy::BesideTheProgram, Copy::InstallFolder, Copy::CurrentFolder},
                                    Copy::BesideTheProgram},
                      LibraryPlaces{"ThirtyTwoBitCopyBesideTheProgramIsRefused",
                                    {Copy::ThirtyTwoBitBesideTheProgram, Copy::InstallFolder},
                                    Copy::None}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Ctrl+C ---

const std::string kRunning = kDialogue + kAttached +
                             "Creating serial connection\nFound serial port\nConnected to serial port\n"
                             "\nEverything is ready\n\nRunning...\nPress ESC to quit\n";

// Reads whole frames off the line until count polls came (after the start
// frame, which comes first); the times each poll arrived.
std::vector<std::chrono::steady_clock::time_point> ReadPolls(PtyComPort& port, std::size_t count) {
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const Bytes start = port.Read(StartFrame.size(), milliseconds(10000));
  EXPECT_TRUE(std::equal(StartFrame.begin(), StartFrame.end(), start.begin(), start.end()));
  while (arrivals.size() < count) {
    const Bytes frame = port.Read(PollFrame.size(), milliseconds(5000));
    if (frame.size() != PollFrame.size()) break;
    arrivals.push_back(std::chrono::steady_clock::now());
    EXPECT_TRUE(std::equal(PollFrame.begin(), PollFrame.end(), frame.begin())) << "poll " << arrivals.size();
  }
  return arrivals;
}

// Wine turns SIGINT into Ctrl+C for the program: the run ends at the end of
// its pass with the full teardown and without the ESC line, as a stop signal
// does on Linux.
TEST(StickbridgeExe, CtrlCEndsTheRunInOrder) {
  Installation installation(true);
  PtyComPort port(15);
  WineProgram program(installation.exe(), {}, "15\n\n1\n", installation.environment);
  ASSERT_TRUE(program.WaitForOutput(kRunning, kRunLimit)) << program.Output() << program.Errors();
  ASSERT_EQ(ReadPolls(port, 5).size(), 5u);
  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(milliseconds(10000)), 0) << program.Errors();
  EXPECT_EQ(program.Output(), kRunning + "Closed serial connection\nDisconnected from joystick\n" + kClosing);
  EXPECT_THAT(ReadLines(installation.log()), ElementsAreArray(With(AttachCalls(1, true), "RelinquishVJD(1)")));
}

TEST(StickbridgeExe, CtrlCDuringTheQuestionsEndsTheProgramAsBefore) {
  Installation installation(true);
  WineProgram program(installation.exe(), {}, "", installation.environment, true);
  const std::string firstPrompt = "Select port number (default COM \"3\"): ";
  ASSERT_TRUE(program.WaitForOutput(firstPrompt, kRunLimit)) << program.Errors();
  program.Signal(SIGINT);
  // The system's own handling: the process ends at once, by itself (Wine
  // reports exit status 0 for it).
  EXPECT_NE(program.Wait(milliseconds(10000)), -1) << program.Errors();
  EXPECT_EQ(program.Output(), firstPrompt);
  EXPECT_THAT(ReadLines(installation.log()), ::testing::IsEmpty());
}

// --- The pass ---

// The controller answers each poll as soon as it has read it, a reply that
// carries the poll's number. The pass that sent the poll waits for that
// reply and feeds it before its pass ends, so by the time the next poll
// reaches the line the driver has had exactly the replies before it.
TEST(StickbridgeExe, FeedsEachReplyBeforeTheNextPollGoesOut) {
  constexpr std::size_t kReplies = 30;
  Installation installation(true);
  PtyComPort port(18);
  WineProgram program(installation.exe(), {}, "18\n\n\n", installation.environment);
  ASSERT_TRUE(program.WaitForOutput(kRunning, kRunLimit)) << program.Output() << program.Errors();
  const Bytes start = port.Read(StartFrame.size(), milliseconds(10000));
  ASSERT_TRUE(std::equal(StartFrame.begin(), StartFrame.end(), start.begin(), start.end()));

  const std::size_t feedsStart = AttachCalls(1, true).size();
  std::vector<testing::Report> reports;
  std::vector<std::vector<std::string>> expectedFeeds;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (std::size_t poll = 1; poll <= kReplies + 1; ++poll) {
    const Bytes frame = port.Read(PollFrame.size(), milliseconds(5000));
    arrivals.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(std::equal(PollFrame.begin(), PollFrame.end(), frame.begin(), frame.end())) << "poll " << poll;
    const std::vector<std::string> calls = ReadLines(installation.log());
    ASSERT_EQ(Feeds(calls, feedsStart, calls.size()), expectedFeeds) << "when poll " << poll << " came";
    if (poll > kReplies) break;
    const auto number = static_cast<std::int16_t>(poll);
    ASSERT_TRUE(port.Write(ControllerSim::Reply(number, 0, 0, 0, 0)));
    reports.push_back({1000 + number, 1000, 1000, 1000, 0});
    expectedFeeds.push_back(RecordingDriver::FeedCalls(1000 + number, 1000, 1000, 1000, 0));
  }
  std::vector<double> periods;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    periods.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  std::sort(periods.begin(), periods.end());
  std::printf(
      "pass period under Wine, controller answering at once: median %.2f ms, longest %.2f ms; %zu passes in "
      "%.1f ms\n",
      periods[periods.size() / 2], periods.back(), periods.size(),
      std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front()).count());
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  ASSERT_EQ(program.Wait(milliseconds(10000)), 0) << program.Output() << program.Errors();

  EXPECT_EQ(program.Output(), kRunning + testing::LogOf(reports) + testing::kEsc + testing::kTeardown + kClosing);
  std::vector<std::string> calls = AttachCalls(1, true);
  for (const auto& feed : expectedFeeds) calls.insert(calls.end(), feed.begin(), feed.end());
  calls.push_back("RelinquishVJD(1)");
  EXPECT_THAT(ReadLines(installation.log()), ElementsAreArray(calls));
}

TEST(StickbridgeExe, PassesEveryTenMilliseconds) {
  Installation installation(true);
  PtyComPort port(16);
  WineProgram program(installation.exe(), {}, "16\n\n1\n", installation.environment);
  ASSERT_TRUE(program.WaitForOutput(kRunning, kRunLimit)) << program.Output() << program.Errors();
  const auto arrivals = ReadPolls(port, 201);
  ASSERT_EQ(arrivals.size(), 201u);
  std::vector<double> periods;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    periods.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::sort(periods.begin(), periods.end());
  const double median = periods[periods.size() / 2];
  // Each pass of a silent controller spends its time in the wait for the
  // reply, so its length is the wait's: the figures show how well it keeps.
  std::printf(
      "pass period under Wine, silent controller: median %.2f ms, 10th to 90th percentile %.2f to %.2f ms, "
      "longest %.2f ms; %zu passes in %.1f ms\n",
      median, periods[periods.size() / 10], periods[periods.size() * 9 / 10], periods.back(), periods.size(),
      std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front()).count());
  EXPECT_GE(median, 9.0);
  EXPECT_LE(median, 12.0);
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  EXPECT_EQ(program.Wait(milliseconds(10000)), 0) << program.Errors();
}

// A controller that stops reading (or a line held by flow control) leaves
// no room for the next frame. The write gives up after its time-out, so the
// cycle goes on and ESC still ends the run; and no frame reaches the line
// torn once it drains again.
TEST(StickbridgeExe, EscEndsTheRunOnALineThatStopsDraining) {
  Installation installation(true);
  PtyComPort port(17);
  WineProgram program(installation.exe(), {}, "17\n\n1\n", installation.environment);
  ASSERT_TRUE(program.WaitForOutput(kRunning, kRunLimit)) << program.Output() << program.Errors();
  ASSERT_EQ(ReadPolls(port, 3).size(), 3u);
  port.StopOutput();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  const int exitCode = program.Wait(milliseconds(10000));
  port.ResumeOutput();
  ASSERT_EQ(exitCode, 0) << program.Output() << program.Errors();
  EXPECT_EQ(program.Output(), kRunning +
                                  "\n\nDetected ESC, quitting...\n"
                                  "Closed serial connection\nDisconnected from joystick\n" +
                                  kClosing);
  const Bytes rest = port.Read(4096, milliseconds(200));
  EXPECT_EQ(rest.size() % PollFrame.size(), 0u) << rest.size() << " bytes";
  for (std::size_t at = 0; at + PollFrame.size() <= rest.size(); at += PollFrame.size()) {
    EXPECT_TRUE(std::equal(PollFrame.begin(), PollFrame.end(), rest.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

// A reader of standard output that stops, as "stickbridge.exe | more" or a
// launcher that never drains it: its pipe fills, and the run goes on
// polling and feeding all the same. The log lines the pipe could not take
// are left out and counted; every other line is there once it reads again.
TEST(StickbridgeExe, GoesOnFeedingWhileNobodyReadsItsOutput) {
  constexpr std::size_t kFeedsWhileStopped = 300;
  Installation installation(true);
  ControllerSim controller;
  const PtyAsComPort port(31, controller.SlavePath());
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  WineProgram program(installation.exe(), {}, "31\n\n0\n", installation.environment);
  const std::string head = kDialogue + kDriverFound + testing::DeviceAcquired(1) + testing::kReady;
  ASSERT_TRUE(program.WaitForOutput(head, kRunLimit)) << program.Output() << program.Errors();
  program.StopReadingOutput();
  const std::size_t attach = AttachCalls(1, true).size();
  const std::vector<std::string> callsAtTheStop = ReadLines(installation.log());
  const std::size_t feedsAtTheStop = Feeds(callsAtTheStop, attach, callsAtTheStop.size()).size();
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  std::size_t feeds = feedsAtTheStop;
  while (feeds < feedsAtTheStop + kFeedsWhileStopped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    const std::vector<std::string> calls = ReadLines(installation.log());
    feeds = Feeds(calls, attach, calls.size()).size();
  }
  program.ReadOutputAgain();
  ASSERT_GE(feeds, feedsAtTheStop + kFeedsWhileStopped) << "the run stopped feeding with its output held";
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  ASSERT_EQ(program.Wait(milliseconds(10000)), 0) << program.Output() << program.Errors();
  controller.StopBackground();

  const std::vector<std::string> calls = ReadLines(installation.log());
  ASSERT_EQ((calls.size() - attach - 1) % 5, 0u);
  const std::size_t fed = (calls.size() - attach - 1) / 5;
  EXPECT_EQ(calls.back(), "RelinquishVJD(1)");
  const std::string transcript = program.Output();
  const std::string report = "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 0\n";
  std::size_t reports = 0;
  for (std::size_t at = transcript.find(report); at != std::string::npos; at = transcript.find(report, at + 1)) {
    ++reports;
  }
  ASSERT_LT(reports, fed) << "the pipe was never full";
  std::string expected = head;
  for (std::size_t i = 0; i < reports; ++i) expected += report;
  const std::size_t dropped = fed - reports;
  expected += testing::kEsc + std::string("Dropped ") + std::to_string(dropped) +
              (dropped == 1 ? " log line" : " log lines") + ": the console could not keep up\n" + testing::kTeardown +
              kClosing;
  EXPECT_EQ(transcript, expected);
}

}  // namespace
}  // namespace stickbridge::wine
