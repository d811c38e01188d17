// Whole runs of the bridge in this process: the real serial layer on a pty,
// a simulated controller that answers while the bridge sleeps, and a driver
// that records every call. Each test checks what the user sees, what the
// controller gets and what reaches the joystick, all of it.
#include "bridge/bridge_run.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "serial/linux/serial_port.h"
#include "serial/serial_link.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/pty.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

using Answer = ControllerSim::Answer;

// Logging on or off changes the output, never what the joystick gets.
class BridgeRunLogging : public BridgeRun, public ::testing::WithParamInterface<bool> {};

// The stick values go out with 1000 added: the second reply's -1000, 1000, 250, -250 become 0,
// 2000, 1250, 750. The third reply has 0 for its switch and the button still reads 1, because the
// 780 before it latched it.
TEST_P(BridgeRunLogging, FeedsEachReplyInThePassOfItsPollUntilEsc) {
  const bool disableLogging = GetParam();
  controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.Then(ControllerSim::Send(ControllerSim::Reply(-1000, 1000, 250, -250, 780)));
  controller.Then(ControllerSim::Send(ControllerSim::Reply(12, -34, 567, -890, 0)));
  // Three replies and a fourth pass that gets none: the fourth poll must go out without a further
  // report or log line.
  console.escOnKeyTest = 4;

  Run("COM1", 2, disableLogging);

  // The log puts vert before hori, while a Report has hori first, so the same values stand in a
  // different order here and in the driver's calls below.
  const std::string log = disableLogging ? ""
                                         : "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 0\n"
                                           "L vert: 2000  | L hori: 0     | R vert: 750   | R hori: 1250  | btn: 1\n"
                                           "L vert: 966   | L hori: 1012  | R vert: 110   | R hori: 1567  | btn: 1\n";
  EXPECT_EQ(console.transcript, kDriverFound + DeviceAcquired(2) + kReady + log + kEsc + kTeardown);
  EXPECT_EQ(driver.calls,
            RunCalls({{1000, 1000, 1000, 1000, 0}, {0, 2000, 1250, 750, 1}, {1012, 966, 1567, 110, 1}}, 2));
  ExpectPassSleeps(console.sleeps, 4);
  EXPECT_EQ(console.keyTests, 4);
  ExpectWire(4);
}

// Without the name function the two tests would be called 0 and 1.
INSTANTIATE_TEST_SUITE_P(LoggingOnAndOff, BridgeRunLogging, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LoggingOff" : "LoggingOn";
                         });

// A read that is not exactly one whole reply is dropped, nothing of it is
// kept for the next pass, and the joystick holds its last values.
struct Fault {
  const char* name;
  // A reply that comes in pieces takes one entry for each piece, so the number of entries also
  // sets how many passes the test needs.
  std::vector<Answer> answers;  // one per poll, between two good replies
  bool hangsUp;                 // then nothing comes after it
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class BridgeRunFault : public BridgeRun, public ::testing::WithParamInterface<Fault> {};

// The values are chosen to show up if a bad read gets through: the sticks would be 1111, 1222,
// 1333 and 1444, and the 780 would latch button 1, which the last good reply, with 0 for its
// switch, would not release.
const Bytes kFaultReply = ControllerSim::Reply(111, 222, 333, 444, 780);

// The good reply before the fault gives the joystick values to hold, and the good one after it
// shows that reading recovers at once. With Short75 the four passes are good, fault, good and an
// empty one that ends on ESC.
TEST_P(BridgeRunFault, DropsTheReadAndHoldsTheJoystick) {
  const Fault& fault = GetParam();
  controller.Then(ControllerSim::Send(ControllerSim::Reply(-10, 20, -30, 40, 0)));
  controller.Then(fault.answers);
  if (!fault.hangsUp) controller.Then(ControllerSim::Send(ControllerSim::Reply(50, -60, 70, -80, 0)));
  // The last good reply answers poll 2 + faults and is fed in its pass; a
  // hang-up is noticed from the pass that polled on, so ESC comes before
  // the third pass that finds the line gone.
  const std::size_t passes = 3 + fault.answers.size();
  // For HangUp, passes is 4 and ESC comes on test 3: the first pass reads the good reply, the
  // second polls and loses the line, the third finds it gone. Only two polls reach the controller.
  console.escOnKeyTest = static_cast<int>(fault.hangsUp ? passes - 1 : passes);

  Run();

  std::string log = "L vert: 1020  | L hori: 990   | R vert: 1040  | R hori: 970   | btn: 0\n";
  std::vector<Report> reports = {{990, 1020, 970, 1040, 0}};
  // A line that hung up brings no second reply, so the report before the fault stays the only one.
  if (!fault.hangsUp) {
    log += "L vert: 940   | L hori: 1050  | R vert: 920   | R hori: 1070  | btn: 0\n";
    reports.push_back({1050, 940, 1070, 920, 0});
  }
  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + log + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(reports));
  ExpectPassSleeps(console.sleeps, fault.hangsUp ? passes - 1 : passes);
  // A hung-up line takes no more polls.
  ExpectWire(fault.hangsUp ? 1 + fault.answers.size() : passes);
}

// A whole reply has 76 bytes, and the rows lie around that: one byte less, one more, twice as
// many, and 76 bytes with only the first one wrong. The split pieces add up to 76 but arrive for
// different polls, so a reader that kept leftovers would wrongly accept them. The table has to
// stay below kFaultReply, as both are built at start-up in the order they are written.
const Fault kFaults[] = {
    {"Short75", {ControllerSim::Send(Slice(kFaultReply, 0, 75))}, false},
    {"Long77", {ControllerSim::Send(Joined({kFaultReply, {0x00}}))}, false},
    {"TwoReplies152", {ControllerSim::Send(Joined({kFaultReply, kFaultReply}))}, false},
    {"FirstByteNot55", {ControllerSim::Send(ControllerSim::Reply(111, 222, 333, 444, 780, {{0, 0xAA}}))}, false},
    {"FirstByteZero", {ControllerSim::Send(ControllerSim::Reply(111, 222, 333, 444, 780, {{0, 0x00}}))}, false},
    {"SplitInHalves", ControllerSim::Split(kFaultReply, {38, 38}), false},
    {"SplitNearlyWhole", ControllerSim::Split(kFaultReply, {75, 1}), false},
    {"Silence", {ControllerSim::Silence(), ControllerSim::Silence()}, false},
    {"HangUp", {ControllerSim::HangUp()}, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, BridgeRunFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

// The bytes are little-endian: 0x0C, 0x03 is 0x030C, or 780, and 0xF4, 0xFC is 0xFCF4, or -780 as
// a signed 16-bit number. The values 0, 5 and 3 neither press nor release, so the button goes 1,
// 1, 1, 0, 0, 1.
TEST_F(BridgeRun, LatchesButtonOneOn780UntilMinus780) {
  // Switch bytes as the controller sends them, at offsets 51 and 52.
  const std::pair<std::uint8_t, std::uint8_t> switches[] = {{0x0C, 0x03}, {0x00, 0x00}, {0x05, 0x00},
                                                            {0xF4, 0xFC}, {0x03, 0x00}, {0x0C, 0x03}};
  for (const auto& [low, high] : switches) {
    // The switch argument stays 0 and the two bytes are written over it, so that the test fixes
    // the order on the wire itself instead of relying on how Reply encodes a number.
    controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0, {{51, low}, {52, high}})));
  }
  // Six replies and one pass more.
  console.escOnKeyTest = 7;

  Run();

  const char* const pressed = "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 1\n";
  const char* const released = "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 0\n";
  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + pressed + pressed + pressed + released + released +
                                    pressed + kEsc + kTeardown);
  // A reply that changes nothing is still fed: six replies make six reports, though the button
  // changes only twice after the first.
  EXPECT_EQ(driver.calls, RunCalls({{1000, 1000, 1000, 1000, 1},
                                    {1000, 1000, 1000, 1000, 1},
                                    {1000, 1000, 1000, 1000, 1},
                                    {1000, 1000, 1000, 1000, 0},
                                    {1000, 1000, 1000, 1000, 0},
                                    {1000, 1000, 1000, 1000, 1}}));
  ExpectWire(7);
}

// The rows cover the sign, the byte order and the ends of the range. 0xFF, 0xFF is -1 and gives
// 999; 0x00, 0x80 is -32768 and gives -31768. 0xFF, 0x7F is 32767 and gives 33767, which no longer
// fits in 16 signed bits, so the sum must be made in a wider type. 0x01, 0x00 gives 1001 and 0x00,
// 0x01 gives 1256, which tells the low byte from the high one.
TEST_F(BridgeRun, DecodesEachStickFromItsLittleEndianBytes) {
  struct Sticks {
    // Each pair is low byte first, and the offset is that of the low byte; the high byte follows
    // it.
    std::uint8_t lHori[2], lVert[2], rHori[2], rVert[2];  // offsets 43, 39, 31, 35
    Report report;
    const char* log;
  };
  // The sticks within a row differ from one another, so two swapped offsets cannot go unnoticed.
  // The log pads a value to five characters, and -31768 with its six pushes the rest of the line
  // along by one.
  const Sticks rows[] = {
      {{0xFF, 0xFF},
       {0x18, 0xFC},
       {0xE8, 0x03},
       {0x00, 0x80},
       {999, 0, 2000, -31768, 0},
       "L vert: 0     | L hori: 999   | R vert: -31768 | R hori: 2000  | btn: 0\n"},
      {{0xE8, 0x03},
       {0x00, 0x80},
       {0x18, 0xFC},
       {0xFF, 0xFF},
       {2000, -31768, 0, 999, 0},
       "L vert: -31768 | L hori: 2000  | R vert: 999   | R hori: 0     | btn: 0\n"},
      {{0xFF, 0x7F},
       {0x01, 0x00},
       {0x00, 0x01},
       {0x00, 0x00},
       {33767, 1001, 1256, 1000, 0},
       "L vert: 1001  | L hori: 33767 | R vert: 1000  | R hori: 1256  | btn: 0\n"},
  };
  std::string log;
  std::vector<Report> reports;
  for (const Sticks& row : rows) {
    // The stick arguments are 0 and all eight bytes are written over them, which keeps the
    // expected offsets in this test.
    controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0,
                                                             {{43, row.lHori[0]},
                                                              {44, row.lHori[1]},
                                                              {39, row.lVert[0]},
                                                              {40, row.lVert[1]},
                                                              {31, row.rHori[0]},
                                                              {32, row.rHori[1]},
                                                              {35, row.rVert[0]},
                                                              {36, row.rVert[1]}})));
    log += row.log;
    reports.push_back(row.report);
  }
  console.escOnKeyTest = 4;

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + log + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(reports));
  ExpectWire(4);
}

// The key is tested after the read and the feed, not before: even with ESC on the very first test,
// the pass still delivers its report and its log line.
TEST_F(BridgeRun, EscOnTheFirstKeyTestEndsAfterOnePass) {
  // Queued during the settling time, so the one pass has a reply to read.
  controller.AnswerStartFrameWith(ControllerSim::Send(ControllerSim::Reply(5, 6, 7, 8, 780)));
  console.escOnKeyTest = 1;

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady +
                                    "L vert: 1006  | L hori: 1005  | R vert: 1008  | R hori: 1007  | btn: 1\n" + kEsc +
                                    kTeardown);
  EXPECT_EQ(driver.calls, RunCalls({{1005, 1006, 1007, 1008, 1}}));
  EXPECT_EQ(console.sleeps, Sleeps(1));
  EXPECT_EQ(console.keyTests, 1);
  // The pass still sends its own poll, although the reply it read was the answer to the start
  // frame.
  ExpectWire(1);
}

// A stop signal ends the run where a pass would begin, with the same
// teardown as ESC but without its line.
TEST_F(BridgeRun, StopSignalEndsTheRunAtTheEndOfThePass) {
  // The stop is set by the number of sleeps so far, and the settling time is the first of them.
  // After one sleep no pass has begun; after three, two passes are done. The scripted reply
  // answers the first poll, so the first row has no report at all and the second has just one.
  struct Stop {
    std::size_t afterSleeps;
    std::size_t passes;
    std::vector<Report> reports;
    const char* log;
  };
  const Stop stops[] = {
      {1, 0, {}, ""},
      {3, 2, {{1001, 1002, 1003, 1004, 0}}, "L vert: 1002  | L hori: 1001  | R vert: 1004  | R hori: 1003  | btn: 0\n"},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE("stop after " + std::to_string(stop.afterSleeps) + " sleeps");
    // Each row gets a fresh set of objects in place of the fixture's, so that nothing received or
    // recorded in one row counts in the next. The port is declared last, and so destroyed first,
    // because it is given the controller and the console.
    ControllerSim controller;
    DeviceFolder folder;
    folder.Link("ttyACM0", controller.SlavePath());
    RecordingDriver driver;
    ScriptedConsole console;
    SteppedPort port(folder.Path(), "/nonexistent-sys", controller, console);
    port.answerInWait = false;
    // The controller moves on only when the bridge sleeps, so which pass sees the reply does not
    // depend on timing.
    console.onSleep = [&controller](int) { controller.Step(); };
    console.stopAfterSleeps = stop.afterSleeps;
    controller.Then(ControllerSim::Send(ControllerSim::Reply(1, 2, 3, 4, 0)));

    RunBridge(RunSettings{"COM1", 1, false}, BridgePlatform{console, port, driver});

    EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + stop.log + kTeardown);
    EXPECT_EQ(driver.calls, RunCalls(stop.reports));
    ExpectPassSleeps(console.sleeps, stop.passes);
    // A stopped run must still give back what BeginRun took, exactly once.
    EXPECT_EQ(console.events, (std::vector<std::string>{"BeginRun", "EndRun"}));
    controller.Drain(std::chrono::milliseconds(20));
    EXPECT_EQ(controller.Received(), Wire(stop.passes));
    EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
  }
}

// The key watch takes the console's input only once set-up is done, from
// the settling time to the end of the cycle, and gives it back before the
// teardown.
TEST_F(BridgeRun, WatchesKeysFromTheSettleToTheEndOfTheCycle) {
  // One reply and ESC on the second key test: the run has the settling time and two passes, which
  // the marks below count on.
  controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  console.escOnKeyTest = 2;

  Run();

  const std::string log = LogOf({{1000, 1000, 1000, 1000, 0}});
  // An assertion, as the marks below are worked out from the length of this transcript; with
  // another text they would only add misleading failures.
  ASSERT_EQ(console.transcript, std::string(kAttached) + kReady + log + kEsc + kTeardown);
  using Mark = BracketedConsole::Mark;
  // The watch starts when the ready text is out and the driver is attached, with nothing counted
  // in the last field yet.
  EXPECT_EQ(console.keyWatchBeganAt,
            (std::vector<Mark>{{std::string(kAttached).size() + std::string(kReady).size(), AttachCalls().size(), 0}}));
  // The end is measured backwards: the teardown text is still to come, and so is one driver call.
  // The 3 stands for the settling time and the two passes.
  EXPECT_EQ(
      console.keyWatchEndedAt,
      (std::vector<Mark>{{console.transcript.size() - std::string(kTeardown).size(), driver.calls.size() - 1, 3}}));
}

// Log lines the console cannot take at once are dropped, not waited for:
// the joystick and the controller get every report and poll all the same,
// and one line at the end of the run says how many were lost.
struct Drops {
  const char* name;
  // Lines are counted as they are offered, refused ones included, so {2, 3, 4} leaves only the
  // first on the console.
  std::vector<int> refused;  // the log lines (1 = first) the console refuses
  std::string summary;
};

void PrintTo(const Drops& drops, std::ostream* out) { *out << drops.name; }

class BridgeRunDrops : public BridgeRun, public ::testing::WithParamInterface<Drops> {};

TEST_P(BridgeRunDrops, DropsTheLinesTheConsoleRefusesAndCountsThem) {
  const std::vector<int>& refused = GetParam().refused;
  // Returning true refuses the line. The list is captured by reference, which holds because the
  // test's parameter outlives the run.
  console.refuseTryWrite = [&refused](int line) {
    return std::find(refused.begin(), refused.end(), line) != refused.end();
  };
  std::vector<Report> reports, logged;
  for (int i = 0; i < 4; ++i) {
    controller.Then(ControllerSim::Send(ControllerSim::Reply(static_cast<std::int16_t>(i), 0, 0, 0, 0)));
    // The left stick's value grows by one with each reply, so the transcript shows which line was
    // lost and not merely how many.
    reports.push_back({1000 + i, 1000, 1000, 1000, 0});
    if (std::find(refused.begin(), refused.end(), i + 1) == refused.end()) logged.push_back(reports.back());
  }
  console.escOnKeyTest = 5;

  Run();

  // The count comes after the ESC line and before the teardown, and with nothing lost there is no
  // such line.
  EXPECT_EQ(console.transcript,
            std::string(kAttached) + kReady + LogOf(logged) + kEsc + GetParam().summary + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(reports));
  ExpectPassSleeps(console.sleeps, 5);
  EXPECT_EQ(console.keyTests, 5);
  ExpectWire(5);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BridgeRunDrops,
    ::testing::Values(Drops{"None", {}, ""}, Drops{"One", {3}, "Dropped 1 log line: the console could not keep up\n"},
                      Drops{"AllButTheFirst", {2, 3, 4}, "Dropped 3 log lines: the console could not keep up\n"}),
    [](const ::testing::TestParamInfo<Drops>& info) { return info.param.name; });

// How set-up ends for each answer of the driver and the port.
struct SetUpCase {
  // One answer of the driver or the port, and how far the run must get with it. The configure
  // functions capture nothing, which is what lets a lambda stand in the table as a plain function
  // pointer.
  const char* name;
  void (*configure)(RecordingDriver&);
  const char* portName;
  bool portHeldElsewhere;
  std::string transcript;
  std::vector<std::string> calls;
  std::size_t passes;  // 0: the run never starts polling
};

void PrintTo(const SetUpCase& setUp, std::ostream* out) { *out << setUp.name; }

class BridgeRunSetUp : public BridgeRun, public ::testing::WithParamInterface<SetUpCase> {};

TEST_P(BridgeRunSetUp, ReportsEachStepAndTearsDownInOrder) {
  const SetUpCase& setUp = GetParam();
  setUp.configure(driver);
  // Lives until the end of the test, so a port it has taken stays taken during the run and while
  // the descriptors are counted.
  OtherHolder holder(folder.Path());
  if (setUp.portHeldElsewhere) {
    ASSERT_TRUE(holder.Take());
  }
  console.escOnKeyTest = 1;

  Run(setUp.portName);

  EXPECT_EQ(console.transcript, setUp.transcript);
  EXPECT_EQ(driver.calls, setUp.calls);
  // The checks after this block are for runs that end in set-up, so a case that polls has to
  // return here.
  if (setUp.passes > 0) {
    ExpectPassSleeps(console.sleeps, setUp.passes);
    ExpectWire(setUp.passes);
    return;
  }
  EXPECT_EQ(console.sleeps, std::vector<int>{});
  EXPECT_TRUE(console.keyWatchBeganAt.empty()) << "a run that never starts never watches the keys";
  // Not even the start frame may reach a controller when set-up fails.
  EXPECT_EQ(controller.Received(), Bytes{});
  // One descriptor is there without the bridge, and the other holder adds a second; a port the
  // bridge failed to close would raise the count.
  EXPECT_EQ(DescriptorsOpenTo(controller.SlavePath()), setUp.portHeldElsewhere ? 2 : 1);
  termios line;
  ASSERT_EQ(tcgetattr(controller.SlaveFd(), &line), 0);
  if (!setUp.portHeldElsewhere) {
    // A new pty starts in canonical mode, so the flag still being set shows that the line settings
    // were left as they were.
    EXPECT_TRUE(line.c_lflag & ICANON) << "the port was configured";
  }
}

// What the driver is asked before its status decides anything; the rows below add the calls that
// follow from it.
const std::vector<std::string> kStatusCalls = {"vJoyEnabled()", "GetvJoyManufacturerString()", "GetvJoyProductString()",
                                               "GetvJoySerialNumberString()", "GetVJDStatus(1)"};

// Works on a copy, so the shared kStatusCalls stays the same for the other rows.
std::vector<std::string> Then(std::vector<std::string> calls, std::initializer_list<const char*> more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// Where the run never polls, the last call is RelinquishVJD(1), even if the device was never
// acquired. Status 0 alone among the statuses set here goes on to acquire and run; 4 and -1 share
// the general error. The two port rows come after a full attach, as the joystick is set up before
// the port is opened. The table stays below kStatusCalls, which must be built first.
const SetUpCase kSetUps[] = {
    {"DriverNotEnabled",
     [](RecordingDriver& driver) { driver.enabled = false; },
     "COM1",
     false,
     kDriverNotEnabled + kNoJoystickQuit,
     {"vJoyEnabled()", "RelinquishVJD(1)"},
     0},
    {"DeviceOwnedHereGoesOn", [](RecordingDriver& driver) { driver.status = 0; }, "COM1", false,
     std::string(kDriverFound) + "vJoy Device 1 is already owned by this feeder\nAcquired vJoy Interface number 1\n" +
         kReady + kEsc + kTeardown,
     RunCalls({}), 1},
    {"DeviceOwnedElsewhere", [](RecordingDriver& driver) { driver.status = 2; }, "COM1", false,
     std::string(kDriverFound) + "vJoy Device 1 is already owned by another feeder\nCannot continue\n" +
         kNoJoystickQuit,
     Then(kStatusCalls, {"RelinquishVJD(1)"}), 0},
    {"DeviceMissing", [](RecordingDriver& driver) { driver.status = 3; }, "COM1", false,
     std::string(kDriverFound) + "vJoy Device 1 is not installed or disabled\nCannot continue\n" + kNoJoystickQuit,
     Then(kStatusCalls, {"RelinquishVJD(1)"}), 0},
    {"DeviceStatus4", [](RecordingDriver& driver) { driver.status = 4; }, "COM1", false,
     std::string(kDriverFound) + "vJoy Device 1 general error\nCannot continue\n" + kNoJoystickQuit,
     Then(kStatusCalls, {"RelinquishVJD(1)"}), 0},
    {"DeviceStatusMinus1", [](RecordingDriver& driver) { driver.status = -1; }, "COM1", false,
     std::string(kDriverFound) + "vJoy Device 1 general error\nCannot continue\n" + kNoJoystickQuit,
     Then(kStatusCalls, {"RelinquishVJD(1)"}), 0},
    {"AcquireRefused", [](RecordingDriver& driver) { driver.acquires = false; }, "COM1", false,
     std::string(kDriverFound) + "vJoy Device 1 is free\nFailed to acquire vJoy Interface number 1\n" + kNoJoystickQuit,
     Then(kStatusCalls, {"AcquireVJD(1)", "RelinquishVJD(1)"}), 0},
    {"PortMissing", [](RecordingDriver&) {}, "COM2", false,
     kAttached + "\n" + kCreatingSerial + PortNotAvailable("COM2") + kNoPortQuit,
     Then(AttachCalls(1), {"RelinquishVJD(1)"}), 0},
    {"PortInUse", [](RecordingDriver&) {}, "COM1", true, kAttached + "\n" + kCreatingSerial + "ERROR!!!" + kNoPortQuit,
     Then(AttachCalls(1), {"RelinquishVJD(1)"}), 0},
};

// The names become part of the test names, where googletest allows no minus sign or space, hence
// DeviceStatusMinus1.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeRunSetUp, ::testing::ValuesIn(kSetUps),
                         [](const ::testing::TestParamInfo<SetUpCase>& info) { return info.param.name; });

}  // namespace
}  // namespace stickbridge::testing
