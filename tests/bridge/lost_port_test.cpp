// A port lost in the middle of a run, and one missing at its start, with the
// bridge on the real serial layer. The controller's pty hangs up, and later
// the controller is plugged in again on a new pty, under the same device
// name or another. Throughout, the joystick stays acquired with its last
// values; the dead port is let go as soon as it counts as lost; the port is
// tried again every 50 passes without a word until it opens; then the run
// goes on as at its start: StartFrame, the settling time, polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/bridge_run.h"
#include "serial/serial_link.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/holding_process.h"

namespace stickbridge::testing {
namespace {

constexpr const char* kLost = kLostCom1;
constexpr const char* kWaiting = kWaitingForCom1;
const std::string& kBack = kSerialConnected;
constexpr const char* kReleased = kJoystickDisconnected;

// The passes of the hang-up that precede the one on which the link counts
// as lost; that one neither tests ESC nor sleeps, the wait's first pass does.
constexpr std::size_t kFailingPasses = 2;
constexpr std::size_t kPassesPerTry = 50;
// Passes before the hang-up: the first finds no reply yet, the next three
// feed one each, and the fourth poll is answered by hanging up.
constexpr std::size_t kPassesBeforeHangUp = 4;
constexpr std::size_t kPassesBeforeLoss = kPassesBeforeHangUp + kFailingPasses;

Bytes GoodReply(int index) {
  const auto value = static_cast<std::int16_t>(100 * index);
  return ControllerSim::Reply(value, static_cast<std::int16_t>(-value), static_cast<std::int16_t>(value + 1),
                              static_cast<std::int16_t>(-value - 1), index % 2 == 0 ? 780 : 0);
}
Report GoodReport(int index) {
  return {1000 + 100L * index, 1000 - 100L * index, 1001 + 100L * index, 999 - 100L * index, index >= 2 ? 1 : 0};
}
std::vector<Report> GoodReports(int first, int last) {
  std::vector<Report> reports;
  for (int i = first; i <= last; ++i) reports.push_back(GoodReport(i));
  return reports;
}

// The pass's sleeps in order: the settle, passes before the loss, the wait,
// the settle once back and passes after it. The controller here answers
// each poll only once its pass has waited out its time (see LostPort), so a
// poll's pass has none of its 10 ms left to sleep; a pass on the hung-up
// line, whose wait ends at once, and a waiting pass sleep them all.
std::vector<int> Sleeps(std::size_t before, std::size_t waiting, bool back, std::size_t after) {
  std::vector<int> sleeps{2000};
  const std::size_t answered = std::min(before, kPassesBeforeHangUp);
  sleeps.insert(sleeps.end(), answered, 0);
  sleeps.insert(sleeps.end(), before - answered, 10);
  sleeps.insert(sleeps.end(), waiting, 10);
  if (back) sleeps.push_back(2000);
  sleeps.insert(sleeps.end(), after, 0);
  return sleeps;
}

// The waiting passes up to the try that finds a controller plugged in on
// the given waiting sleep.
std::size_t WaitedUntilBack(std::size_t plugInAfter) {
  return (plugInAfter + kPassesPerTry - 1) / kPassesPerTry * kPassesPerTry;
}

// A run whose controller answers three polls, hangs up on the fourth, and
// then gets the rest of its script on the line it is plugged in on again.
class LostPort : public BridgeRun {
 protected:
  LostPort() {
    console.onSleep = [this](int) { OnSleep(); };
    port.answerInWait = false;
    for (int i = 1; i <= 3; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
    controller.Then(ControllerSim::HangUp());
    for (int i = 4; i <= 5; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
  }

  // While the bridge waits for its port it sends nothing, so there is
  // nothing to answer.
  bool Waiting() const {
    const std::string& text = console.transcript;
    const std::size_t lastLine = text.size() < 2 ? 0 : text.rfind('\n', text.size() - 2) + 1;
    return EndsWith(text, kWaiting) || text.compare(lastLine, 36, "Lost serial connection, waiting for ") == 0;
  }

  void OnSleep() {
    if (!Waiting()) {
      if (controller.HungUp()) heldWhileFailing = DescriptorsOnDeviceOf(controller.SlaveFd());
      controller.Step();
      return;
    }
    ++waitingSleeps;
    if (waitingSleeps == 1) heldWhileWaiting = DescriptorsOnDeviceOf(controller.SlaveFd());
    if (onWaitingSleep) onWaitingSleep(waitingSleeps);
    if (waitingSleeps == plugInAfter) PlugIn();
  }

  // The controller on a new line under the device name the test chose, and
  // the old name gone.
  void PlugIn() {
    if (newLine) ReplugController();
    if (!nameGone.empty()) folder.Remove(nameGone);
    folder.Link(plugInAs, controller.SlavePath());
  }

  // The cause printed once, after the loss line: the hang-up comes in a
  // sleep, so the first call of the next pass, the query of the queue,
  // finds it.
  const std::string kLossCause = LossCause("ioctl(FIONREAD)");

  // Set by the test.
  std::size_t plugInAfter = 0;  // the waiting sleep on which the controller comes back; 0 never
  bool newLine = true;
  std::string nameGone = "ttyACM0";
  std::string plugInAs = "ttyACM0";
  std::function<void(std::size_t)> onWaitingSleep;

  // Seen by the test.
  std::size_t waitingSleeps = 0;
  int heldWhileFailing = -1;  // descriptors on the dead line while the bridge still counted
  int heldWhileWaiting = -1;  // and once it waited
};

struct Replug {
  const char* name;
  const char* device;
  std::size_t plugInAfter;
};

void PrintTo(const Replug& replug, std::ostream* out) { *out << replug.name; }

class LostPortReplug : public LostPort, public ::testing::WithParamInterface<Replug> {};

TEST_P(LostPortReplug, LetsTheDeadPortGoAndGoesOnOnTheNewLineWithTheSameJoystick) {
  const Replug& replug = GetParam();
  plugInAfter = replug.plugInAfter;
  plugInAs = replug.device;
  const std::size_t waited = WaitedUntilBack(replug.plugInAfter);
  constexpr std::size_t kPassesAfter = 3;
  console.escOnKeyTest = static_cast<int>(kPassesBeforeLoss + waited + kPassesAfter);

  EXPECT_EQ(Run(), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(GoodReports(1, 3)) + kLost + kBack +
                                    LogOf(GoodReports(4, 5)) + kEsc + kTeardown);
  EXPECT_EQ(console.errors, kLossCause + kAwaitedAdapter) << "a failed try says nothing, not even its cause";
  const std::size_t lossLineEnd = (std::string(kAttached) + kReady + LogOf(GoodReports(1, 3)) + kLost).size();
  EXPECT_EQ(console.errorsAt, (std::vector<std::size_t>{lossLineEnd, lossLineEnd}))
      << "the cause and the awaited device come right after the loss line";
  EXPECT_EQ(driver.calls, RunCalls(GoodReports(1, 5))) << "one acquire for the whole run, nothing fed while waiting";
  EXPECT_EQ(console.sleeps, Sleeps(kPassesBeforeLoss, waited, true, kPassesAfter));
  EXPECT_EQ(console.keyTests, static_cast<int>(kPassesBeforeLoss + waited + kPassesAfter));
  EXPECT_EQ(heldWhileFailing, 2) << "one error of the kind is not yet loss";
  EXPECT_EQ(heldWhileWaiting, 1) << "the dead port is closed before the wait";
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(0), Wire(kPassesBeforeHangUp));
  EXPECT_EQ(controller.ReceivedOnLine(1), Wire(kPassesAfter));
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, LostPortReplug,
                         ::testing::Values(Replug{"SameNameBetweenTwoTries", "ttyACM0", 70},
                                           Replug{"SameNameJustBeforeTheFirstTry", "ttyACM0", kPassesPerTry},
                                           Replug{"SameNameJustAfterTheFirstTry", "ttyACM0", kPassesPerTry + 1},
                                           // COM1 is looked up afresh on each try.
                                           Replug{"AnotherFamily", "ttyUSB0", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A USB adapter that was pulled out comes back as a USB device, ttyACM or
// ttyUSB. The machine's own serial port, ttyS0, which COM1 would reach while
// neither is there, is left alone: opened, it would hold the run on a
// silent line for good.
TEST_F(LostPort, AUsbPortLostIsNotTakenForTheMachinesOwnSerialPort) {
  Pty uart;
  folder.Link("ttyS0", uart.SlavePath());
  plugInAfter = 70;
  plugInAs = "ttyUSB0";
  int mostHeldOnTheUart = 0;
  onWaitingSleep = [&](std::size_t) {
    mostHeldOnTheUart = std::max(mostHeldOnTheUart, DescriptorsOpenTo(uart.SlavePath()));
  };
  const std::size_t waited = WaitedUntilBack(plugInAfter);
  constexpr std::size_t kPassesAfter = 3;
  console.escOnKeyTest = static_cast<int>(kPassesBeforeLoss + waited + kPassesAfter);

  EXPECT_EQ(Run(), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(GoodReports(1, 3)) + kLost + kBack +
                                    LogOf(GoodReports(4, 5)) + kEsc + kTeardown);
  EXPECT_EQ(mostHeldOnTheUart, 1) << "only the test's own descriptor: the bridge never opened ttyS0";
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(1), Wire(kPassesAfter));
}

// What stands in the port's place for a while before the controller comes
// back: each try opens it, fails and gives it back; only a device another
// program holds is worth a word, once.
enum class Obstacle { kNoTerminal, kHeldByAnother };

class LostPortObstacle : public LostPort, public ::testing::WithParamInterface<Obstacle> {};

TEST_P(LostPortObstacle, FailedTriesGiveThePortBackAndNameOnlyAHolder) {
  constexpr std::size_t kObstacleFrom = 10;
  constexpr std::size_t kObstacleUntil = 120;  // two tries fail on it
  OtherHolder holder(folder.Path());
  std::vector<int> heldAfterTries;
  onWaitingSleep = [&](std::size_t sleep) {
    if (sleep == kObstacleFrom) {
      folder.Remove("ttyACM0");
      if (GetParam() == Obstacle::kNoTerminal) {
        folder.AddFile("ttyACM0");
      } else {
        ReplugController();
        folder.Link("ttyACM0", controller.SlavePath());
        ASSERT_TRUE(holder.Take());
      }
    }
    // The pass of a try sleeps the first sleep after it.
    if (sleep > kObstacleFrom && sleep < kObstacleUntil && sleep % kPassesPerTry == 1) {
      heldAfterTries.push_back(DescriptorsOpenTo(folder.Entry("ttyACM0")));
    }
    if (sleep == kObstacleUntil) {
      holder.Release();
      if (GetParam() == Obstacle::kNoTerminal) {
        ReplugController();
        folder.Remove("ttyACM0");
        folder.Link("ttyACM0", controller.SlavePath());
      }
    }
  };
  const std::size_t waited = WaitedUntilBack(kObstacleUntil + 1);
  console.escOnKeyTest = static_cast<int>(kPassesBeforeLoss + waited + 3);

  EXPECT_EQ(Run(), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(GoodReports(1, 3)) + kLost + kBack +
                                    LogOf(GoodReports(4, 5)) + kEsc + kTeardown);
  // A holder in this very process, as the other stickbridge is here, is
  // one that cannot be named.
  const std::string device = folder.Entry("ttyACM0");
  const std::string held = "stickbridge: " + device + " is open in another program too: waiting until it is let go\n" +
                           "stickbridge: " + device + " is no longer open in another program: taking it again\n";
  EXPECT_EQ(console.errors, kLossCause + kAwaitedAdapter + (GetParam() == Obstacle::kHeldByAnother ? held : ""));
  EXPECT_EQ(driver.calls, RunCalls(GoodReports(1, 5)));
  EXPECT_EQ(console.sleeps, Sleeps(kPassesBeforeLoss, waited, true, 3));
  // Only the holder's own descriptor, if any, is left after each try.
  const int holders = GetParam() == Obstacle::kHeldByAnother ? 2 : 0;
  EXPECT_EQ(heldAfterTries, (std::vector<int>{holders, holders}));
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(1), Wire(3));
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, LostPortObstacle, ::testing::Values(Obstacle::kNoTerminal, Obstacle::kHeldByAnother),
                         [](const auto& info) {
                           return std::string(info.param == Obstacle::kNoTerminal ? "NoTerminal" : "HeldByAnother");
                         });

// A reconnect takes the device that was lost and no other, whatever now
// stands under the name it was opened by: another adapter appears while
// the controller is away, and the controller comes back under another name.
struct Stranger {
  const char* name;
  bool givenAsPath;        // the port was named by ttyACM0's path, else COM1
  const char* serial;      // the controller's serial number; none when empty
  const char* stableName;  // the controller's by-id name; none when empty
  const char* strangerAs;  // where another adapter appears while it is away
  const char* strangerSerial;
  const char* backAs;   // where the controller comes back
  std::string awaited;  // what standard error says it waits for; {dir} for the device folder
};

void PrintTo(const Stranger& stranger, std::ostream* out) { *out << stranger.name; }

class LostPortStranger : public LostPort, public ::testing::WithParamInterface<Stranger> {};

TEST_P(LostPortStranger, ReconnectsOnlyToTheDeviceThatWasLost) {
  const Stranger& stranger = GetParam();
  adapterSerial = stranger.serial;
  sysfs.Plug(controller.SlavePath(), kAdapterIds, adapterSerial);
  const std::string stableName = std::string("serial/by-id/") + stranger.stableName;
  if (stranger.stableName[0] != '\0') folder.Link(stableName, controller.SlavePath());
  Pty other;
  int mostHeldOnTheStranger = 0;
  onWaitingSleep = [&](std::size_t sleep) {
    if (sleep == 10) {
      folder.Remove("ttyACM0");
      folder.Link(stranger.strangerAs, other.SlavePath());
      sysfs.Plug(other.SlavePath(), kAdapterIds, stranger.strangerSerial, "1-2");
    }
    mostHeldOnTheStranger = std::max(mostHeldOnTheStranger, DescriptorsOpenTo(other.SlavePath()));
    if (sleep == 70 && stranger.stableName[0] != '\0') {
      folder.Remove(stableName);
      folder.Link(stableName, controller.SlavePath());
    }
  };
  nameGone.clear();
  plugInAs = stranger.backAs;
  plugInAfter = 69;
  const std::size_t waited = WaitedUntilBack(plugInAfter);
  console.escOnKeyTest = static_cast<int>(kPassesBeforeLoss + waited + 3);
  const std::string portName = stranger.givenAsPath ? folder.Entry("ttyACM0") : "COM1";

  EXPECT_EQ(Run(portName.c_str()), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(GoodReports(1, 3)) +
                                    "Lost serial connection, waiting for " + portName + "...\n" + kBack +
                                    LogOf(GoodReports(4, 5)) + kEsc + kTeardown);
  std::string awaited = stranger.awaited;
  if (const std::size_t at = awaited.find("{dir}"); at != std::string::npos) awaited.replace(at, 5, folder.Path());
  EXPECT_EQ(console.errors, kLossCause + awaited);
  EXPECT_EQ(mostHeldOnTheStranger, 1) << "only the test's own descriptor: the bridge never opened it";
  EXPECT_EQ(other.ReadAvailable(), Bytes{});
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(1), Wire(3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostPortStranger,
    ::testing::Values(
        // Its serial number tells the controller from another of its kind.
        Stranger{"AnotherAdapterOfTheSameKind", false, "42", "", "ttyACM0", "77", "ttyUSB0",
                 "stickbridge: waiting for the device COM1 was: USB 1209:5342 serial \"42\", interface 1.0\n"},
        // Without a serial number only the USB port it is plugged into does.
        Stranger{"AnotherAdapterWithoutASerialNumber", false, "", "", "ttyACM0", "", "ttyUSB0",
                 "stickbridge: waiting for the device COM1 was: USB 1209:5342 in USB port 1-1, interface 1.0\n"},
        // udev's name for it comes back with it.
        Stranger{"ByItsStableName", false, "42", "usb-Maker_Stick_42-if00", "ttyACM0", "77", "ttyUSB0",
                 "stickbridge: waiting for the device COM1 was: {dir}/serial/by-id/usb-Maker_Stick_42-if00\n"},
        // A path is that path, and what COM1 would open is never tried.
        Stranger{"APathIsReopenedByItsPath", true, "42", "", "ttyUSB0", "42", "ttyACM0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program with the device open would take the controller's
// replies. At the start the user asked for that port and is warned; once
// lost, the device is taken back only when nobody else has it. The try that
// first finds it held says who holds it, the tries after it say nothing
// more while the same process does, and the one that takes it says it was
// let go.
struct HeldOnReturn {
  const char* name;
  bool givenAsPath;  // the port was named by ttyACM0's path, else COM1
  bool handedOn;     // a second holder takes the device as the first lets go
};

void PrintTo(const HeldOnReturn& held, std::ostream* out) { *out << held.name; }

class LostPortHeldOnReturn : public LostPort, public ::testing::WithParamInterface<HeldOnReturn> {};

TEST_P(LostPortHeldOnReturn, LeavesTheDeviceAloneAndSaysWhoHoldsItOnce) {
  const HeldOnReturn& held = GetParam();
  std::unique_ptr<HoldingProcess> holder, next;
  std::string firstHolder, nextHolder;
  std::vector<int> heldAfterTries;
  onWaitingSleep = [&](std::size_t sleep) {
    if (sleep == plugInAfter + 1) {
      holder = std::make_unique<HoldingProcess>("port-holder", DeviceOpen(controller.SlavePath(), false));
      ASSERT_TRUE(holder->Holding());
      firstHolder = holder->Named();
    }
    if (sleep > plugInAfter && sleep % kPassesPerTry == 1)
      heldAfterTries.push_back(DescriptorsOpenTo(controller.SlavePath()));
    if (sleep == 70 && held.handedOn) {
      next = std::make_unique<HoldingProcess>("modem-probe", DeviceOpen(controller.SlavePath(), false));
      ASSERT_TRUE(next->Holding());
      nextHolder = next->Named();
      holder.reset();
    }
    if (sleep == 120) {
      holder.reset();
      next.reset();
    }
  };
  plugInAfter = 10;
  const std::size_t waited = WaitedUntilBack(121);
  console.escOnKeyTest = static_cast<int>(kPassesBeforeLoss + waited + 3);
  const std::string portName = held.givenAsPath ? folder.Entry("ttyACM0") : "COM1";

  EXPECT_EQ(Run(portName.c_str()), RunOutcome::kStopped);

  const std::string beforeLoss = std::string(kAttached) + kReady + LogOf(GoodReports(1, 3));
  const std::string lost = "Lost serial connection, waiting for " + portName + "...\n";
  EXPECT_EQ(console.transcript, beforeLoss + lost + kBack + LogOf(GoodReports(4, 5)) + kEsc + kTeardown);
  const std::string device = folder.Entry("ttyACM0");
  const std::string lastHolder = held.handedOn ? nextHolder : firstHolder;
  std::string errors = kLossCause + (held.givenAsPath ? "" : kAwaitedAdapter) + "stickbridge: " + device +
                       " is open in " + firstHolder + " too: waiting until it is let go\n";
  if (held.handedOn)
    errors += "stickbridge: " + device + " is open in " + nextHolder + " too: waiting until it is let go\n";
  errors += "stickbridge: " + device + " is no longer open in " + lastHolder + ": taking it again\n";
  EXPECT_EQ(console.errors, errors);
  const std::size_t lossLineEnd = (beforeLoss + lost).size();
  std::vector<std::size_t> errorsAt(held.givenAsPath ? 1 : 2, lossLineEnd);
  errorsAt.insert(errorsAt.end(), held.handedOn ? 2 : 1, lossLineEnd);
  errorsAt.push_back(lossLineEnd + kSerialFound.size());
  EXPECT_EQ(console.errorsAt, errorsAt) << "the holder at the try, the letting go between the open's lines";
  EXPECT_EQ(console.sleeps, Sleeps(kPassesBeforeLoss, waited, true, 3));
  EXPECT_EQ(heldAfterTries, (std::vector<int>{1, 1})) << "the test's own descriptor only, after each try";
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(1), Wire(3));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostPortHeldOnReturn,
                         ::testing::Values(HeldOnReturn{"Com1", false, false}, HeldOnReturn{"APath", true, false},
                                           HeldOnReturn{"HandedOnToAnother", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a terminal (standard input not one, as in the user service) there
// is no key to watch, so a wait sleeps from one try to the next: the tries
// come at the same times as with a terminal, with one wake-up each.
TEST_F(LostPort, WithoutAKeyToWatchAWaitWakesOnlyForItsTries) {
  console.hasKeys = false;
  plugInAfter = 3;  // the third waiting sleep, just before the third try
  constexpr std::size_t kPassesAfter = 3;
  console.stopAfterSleeps = 1 + kPassesBeforeLoss + plugInAfter + 1 + kPassesAfter;

  EXPECT_EQ(Run(), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(GoodReports(1, 3)) + kLost + kBack +
                                    LogOf(GoodReports(4, 5)) + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(GoodReports(1, 5)));
  std::vector<int> sleeps = Sleeps(kPassesBeforeLoss, 0, false, 0);
  sleeps.insert(sleeps.end(), plugInAfter, 500);
  sleeps.push_back(2000);
  sleeps.insert(sleeps.end(), kPassesAfter, 0);
  EXPECT_EQ(console.sleeps, sleeps) << "the wait's sleeps reach from try to try; the polls' stay a pass";
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(1), Wire(kPassesAfter));
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

// A long wait for a port that never comes, counted at the clock: a hundred
// wake-ups a second with a terminal's key to watch, two without.
struct LongWait {
  const char* name;
  bool hasKeys;
  std::size_t wakeUpsPerSecond;
};

void PrintTo(const LongWait& wait, std::ostream* out) { *out << wait.name; }

class WaitForPortWakeUps : public BridgeRun, public ::testing::WithParamInterface<LongWait> {};

TEST_P(WaitForPortWakeUps, WakeUpsPerSecondOfWaiting) {
  constexpr std::int64_t kWaitSeconds = 600;
  const LongWait& wait = GetParam();
  folder.Remove("ttyACM0");
  console.onSleep = nullptr;
  console.hasKeys = wait.hasKeys;
  console.stopAfterSleeps = static_cast<std::size_t>(kWaitSeconds) * wait.wakeUpsPerSecond;

  EXPECT_EQ(Run("COM1", 1, false, WaitingForThePort()), RunOutcome::kStopped);

  EXPECT_EQ(console.nowMicroseconds, kWaitSeconds * 1000000) << "the sleeps asked for add up to the wait";
  EXPECT_EQ(console.sleeps.size(), console.stopAfterSleeps);
  EXPECT_EQ(console.fineSleeps, std::vector<int>{});
  EXPECT_EQ(controller.Received(), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitForPortWakeUps,
                         ::testing::Values(LongWait{"WithATerminal", true, 100},
                                           LongWait{"WithoutATerminal", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ESC or a stop signal while the bridge waits, or in the settling time
// once the port is back, ends the run with the teardown of the link as it
// then is: no close line for a port that is gone.
struct Ending {
  const char* name;
  std::size_t plugInAfter;  // 0: the controller never comes back
  int escOnKeyTest;
  std::size_t stopAfterSleeps;
  std::string tail;  // after the three fed reports
  std::vector<int> sleeps;
  std::size_t pollsOnNewLine;  // when back
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class LostPortEnding : public LostPort, public ::testing::WithParamInterface<Ending> {};

TEST_P(LostPortEnding, EndsTheRunAndReleasesTheJoystick) {
  const Ending& ending = GetParam();
  plugInAfter = ending.plugInAfter;
  console.escOnKeyTest = ending.escOnKeyTest;
  console.stopAfterSleeps = ending.stopAfterSleeps;

  EXPECT_EQ(Run(), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(GoodReports(1, 3)) + ending.tail);
  EXPECT_EQ(console.errors, kLossCause + kAwaitedAdapter);
  EXPECT_EQ(driver.calls, RunCalls(GoodReports(1, 3)));
  EXPECT_EQ(console.sleeps, ending.sleeps);
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(0), Wire(kPassesBeforeHangUp));
  if (ending.plugInAfter != 0) {
    EXPECT_EQ(controller.ReceivedOnLine(1), Wire(ending.pollsOnNewLine));
  }
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

// Waits long enough to cross two failed tries.
constexpr std::size_t kLongWait = 120;
constexpr std::size_t kBackAfter = 100;  // the wait when the controller comes back on waiting sleep 70

INSTANTIATE_TEST_SUITE_P(
    Cases, LostPortEnding,
    ::testing::Values(Ending{"EscWhileWaiting", 0, static_cast<int>(kPassesBeforeLoss + kLongWait), 0,
                             std::string(kLost) + kEsc + kReleased, Sleeps(kPassesBeforeLoss, kLongWait, false, 0), 0},
                      Ending{"StopSignalWhileWaiting", 0, 0, 1 + kPassesBeforeLoss + kLongWait,
                             std::string(kLost) + kReleased, Sleeps(kPassesBeforeLoss, kLongWait, false, 0), 0},
                      // The key is tested on the first pass after the settling time, as
                      // at the start.
                      Ending{"EscInTheSettlingTimeOnceBack", 70, static_cast<int>(kPassesBeforeLoss + kBackAfter + 1),
                             0, std::string(kLost) + kBack + kEsc + kTeardown,
                             Sleeps(kPassesBeforeLoss, kBackAfter, true, 1), 1},
                      Ending{"StopSignalInTheSettlingTimeOnceBack", 70, 0, 1 + kPassesBeforeLoss + kBackAfter + 1,
                             std::string(kLost) + kBack + kTeardown, Sleeps(kPassesBeforeLoss, kBackAfter, true, 0),
                             0}),
    [](const auto& info) { return std::string(info.param.name); });

// A port that is not there at the start is waited for when the run is
// asked to, in the same way, and the run then starts as usual.
struct MissingAtStart {
  const char* name;
  bool heldByAnother;  // rather than missing
  std::string firstOpen;
};

void PrintTo(const MissingAtStart& missing, std::ostream* out) { *out << missing.name; }

class WaitForPortAtStart : public LostPort, public ::testing::WithParamInterface<MissingAtStart> {
 protected:
  WaitForPortAtStart() {
    newLine = false;
    nameGone.clear();
  }
};

TEST_P(WaitForPortAtStart, WaitsSilentlyThenStartsAsUsual) {
  const MissingAtStart& missing = GetParam();
  OtherHolder holder(folder.Path());
  if (missing.heldByAnother) {
    ASSERT_TRUE(holder.Take());
    onWaitingSleep = [&](std::size_t sleep) {
      if (sleep == 70) holder.Release();
    };
  } else {
    folder.Remove("ttyACM0");
    plugInAfter = 70;
  }
  // The cause of the first open, as an open on its own gives it.
  ScriptedConsole aloneConsole;
  {
    LinuxSerialPort alonePort(folder.Path());
    SerialLink(alonePort, aloneConsole).Open("COM1");
  }
  // Its cause and the remedy for it, once.
  ASSERT_EQ(std::count(aloneConsole.errors.begin(), aloneConsole.errors.end(), '\n'), 2) << aloneConsole.errors;
  constexpr std::size_t kPassesAfter = 3;
  console.escOnKeyTest = static_cast<int>(kBackAfter + kPassesAfter);

  EXPECT_EQ(Run("COM1", 1, false, WaitingForThePort()), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, std::string(kAttached) + "\nCreating serial connection\n" + missing.firstOpen +
                                    kWaiting + kBack + kStarted + LogOf(GoodReports(1, 2)) + kEsc + kTeardown);
  EXPECT_EQ(console.errors, aloneConsole.errors) << "the first open's cause only";
  EXPECT_EQ(driver.calls, RunCalls(GoodReports(1, 2)));
  std::vector<int> sleeps(kBackAfter, 10);
  sleeps.push_back(2000);
  sleeps.insert(sleeps.end(), kPassesAfter, 0);
  EXPECT_EQ(console.sleeps, sleeps);
  EXPECT_EQ(console.keyTests, static_cast<int>(kBackAfter + kPassesAfter));
  ExpectWire(kPassesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForPortAtStart,
    ::testing::Values(MissingAtStart{"Missing", false, "ERROR: Handle was not attached. Reason: COM1 not available.\n"},
                      MissingAtStart{"HeldByAnother", true, "ERROR!!!"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ending while waiting for a port that was missing at the start, and a run
// not asked to wait, which ends at once as it always has.
struct StartEnding {
  const char* name;
  bool waitForPort;
  int escOnKeyTest;
  std::size_t stopAfterSleeps;
  std::string tail;
  std::size_t sleeps;
  RunOutcome outcome;
};

void PrintTo(const StartEnding& ending, std::ostream* out) { *out << ending.name; }

class WaitForPortAtStartEnding : public BridgeRun, public ::testing::WithParamInterface<StartEnding> {};

TEST_P(WaitForPortAtStartEnding, EndsWithoutTouchingTheLine) {
  const StartEnding& ending = GetParam();
  folder.Remove("ttyACM0");
  console.onSleep = nullptr;
  console.escOnKeyTest = ending.escOnKeyTest;
  console.stopAfterSleeps = ending.stopAfterSleeps;

  EXPECT_EQ(Run("COM1", 1, false, WaitingForThePort(ending.waitForPort)), ending.outcome);

  EXPECT_EQ(console.transcript,
            std::string(kAttached) +
                "\nCreating serial connection\nERROR: Handle was not attached. Reason: COM1 not available.\n" +
                ending.tail);
  // The first open's cause and its remedy, and nothing for the silent tries.
  EXPECT_EQ(std::count(console.errors.begin(), console.errors.end(), '\n'), 2) << console.errors;
  EXPECT_EQ(driver.calls, RunCalls({}));
  EXPECT_EQ(console.sleeps, std::vector<int>(ending.sleeps, 10));
  EXPECT_EQ(controller.Received(), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForPortAtStartEnding,
    ::testing::Values(StartEnding{"Esc", true, static_cast<int>(kLongWait), 0, std::string(kWaiting) + kEsc + kReleased,
                                  kLongWait, RunOutcome::kStopped},
                      StartEnding{"StopSignal", true, 0, kLongWait, std::string(kWaiting) + kReleased, kLongWait,
                                  RunOutcome::kStopped},
                      StartEnding{"NotAskedToWait", false, 1, 0,
                                  std::string("Couldn't connect to COM port, quitting...\n") + kReleased, 0,
                                  RunOutcome::kCouldNotStart}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stickbridge::testing
