// The failsafe in whole runs on the real serial layer, at the clock seam: a
// controller that falls silent, one that sends only garbage, and one that
// is unplugged and plugged in again each get the joystick centred once, the
// time given after the last whole reply, and fed again from the next one.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge_run.h"
#include "tests/support/bridge_run_fixture.h"

namespace stickbridge::testing {
namespace {

constexpr char kCentred[] = "No reply for 100 ms: sticks centred\n";
constexpr char kRepliedAgain[] = "Replies came again: sticks follow the controller\n";
// 100 ms is ten passes of the cycle.
constexpr std::size_t kFailsafePasses = 10;

// Replies told apart by their values; the second presses the button, which
// stays latched until a failsafe releases it.
Bytes GoodReply(int index) {
  const auto value = static_cast<std::int16_t>(100 * index);
  return ControllerSim::Reply(value, static_cast<std::int16_t>(-value), 0, 0, index == 2 ? 780 : 0);
}
Report GoodReport(int index, int button) { return {1000 + 100L * index, 1000 - 100L * index, 1000, 1000, button}; }
const Report kCentredReport = {1000, 1000, 1000, 1000, 0};

RunOptions WithFailsafe() {
  RunOptions options;
  options.failsafeMilliseconds = 100;
  return options;
}

// Three replies, then the given answers, then two replies more; every poll
// is answered on the pass after it, so the first pass finds nothing yet.
class FailsafeRun : public BridgeRun {
 protected:
  // The controller answers in the console's sleeps, so every reply is fed
  // at the start of the pass after its own.
  FailsafeRun() {
    port.answerInWait = false;
    console.onSleep = [this](int) { controller.Step(); };
  }
  void Script(const std::vector<ControllerSim::Answer>& between) {
    for (int i = 1; i <= 3; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
    controller.Then(between);
    for (int i = 4; i <= 5; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
  }
  // The log and driver calls of such a run: three reports, the centring,
  // then two reports with the button's latch released again.
  static std::string Log() {
    return LogOf({GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1)}) + kCentred + LogLine(GoodReport(4, 0)) +
           kRepliedAgain + LogLine(GoodReport(5, 0));
  }
  static std::vector<std::string> Calls() {
    return RunCalls(
        {GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1), kCentredReport, GoodReport(4, 0), GoodReport(5, 0)});
  }
};

struct Trouble {
  const char* name;
  ControllerSim::Answer answer;
};

void PrintTo(const Trouble& trouble, std::ostream* out) { *out << trouble.name; }

class FailsafeOnTrouble : public FailsafeRun, public ::testing::WithParamInterface<Trouble> {};

TEST_P(FailsafeOnTrouble, CentresOnceAfterItsTimeAndFeedsTheNextWholeReply) {
  constexpr std::size_t kTroubledPolls = 25;
  Script(std::vector<ControllerSim::Answer>(kTroubledPolls, GetParam().answer));
  // One pass that finds nothing yet, three fed, the troubled ones, two fed.
  constexpr std::size_t kPasses = 1 + 3 + kTroubledPolls + 2;
  console.escOnKeyTest = static_cast<int>(kPasses);
  std::size_t centredOnPass = 0;
  console.onSleep = [&](int) {
    if (centredOnPass == 0 && EndsWith(console.transcript, kCentred)) centredOnPass = console.sleeps.size() - 1;
    controller.Step();
  };

  EXPECT_EQ(Run("COM1", 1, false, WithFailsafe()), RunOutcome::kStopped);

  EXPECT_EQ(console.transcript, kAttached + kReady + Log() + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, Calls());
  EXPECT_EQ(centredOnPass, 1 + 3 + kFailsafePasses) << "the tenth pass without a whole reply centres";
  ExpectPassSleeps(console.sleeps, kPasses);
  ExpectWire(kPasses);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailsafeOnTrouble,
                         ::testing::Values(Trouble{"Silence", ControllerSim::Silence()},
                                           Trouble{
                                               "WrongFirstByte",
                                               ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 780, {{0, 0xAA}}))},
                                           Trouble{"TwoRepliesAtOnce", ControllerSim::Send([] {
                                                     Bytes two = ControllerSim::Reply(0, 0, 0, 0, 780);
                                                     two.insert(two.end(), two.begin(), two.end());
                                                     return two;
                                                   }())}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailsafeRun, ATroubleShorterThanItsTimeChangesNothing) {
  Script(std::vector<ControllerSim::Answer>(kFailsafePasses - 1, ControllerSim::Silence()));
  constexpr std::size_t kPasses = 1 + 3 + (kFailsafePasses - 1) + 2;
  console.escOnKeyTest = static_cast<int>(kPasses);

  Run("COM1", 1, false, WithFailsafe());

  const std::vector<Report> reports = {GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1), GoodReport(4, 1),
                                       GoodReport(5, 1)};
  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf(reports) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(reports));
}

// The controller hangs up on the fourth poll and is plugged in again while
// the port is waited for; the passes of the failing line and of the wait
// count alike.
TEST_F(FailsafeRun, APortLostCentresWhileWaitedForAndTheReplugFeedsAgain) {
  Script({ControllerSim::HangUp()});
  constexpr std::size_t kPlugInOnWaitingSleep = 20;
  constexpr std::size_t kWaitingPasses = 50;  // up to the first try
  std::size_t waitingSleeps = 0;
  bool plugged = false;
  console.onSleep = [&](int) {
    const std::size_t lost = console.transcript.find(kLostCom1);
    if (lost == std::string::npos || console.transcript.find(kSerialConnected, lost) != std::string::npos) {
      controller.Step();
      return;
    }
    if (++waitingSleeps == kPlugInOnWaitingSleep && !plugged) {
      plugged = true;
      ReplugController();
      folder.Remove("ttyACM0");
      folder.Link("ttyACM0", controller.SlavePath());
    }
  };
  // Before the loss: one pass finding nothing, three fed, two failing; after
  // the wait and the settle: one finding nothing, two fed.
  constexpr std::size_t kPassesAfter = 3;
  console.escOnKeyTest = static_cast<int>(1 + 3 + 2 + kWaitingPasses + kPassesAfter);

  Run("COM1", 1, false, WithFailsafe());

  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf({GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1)}) +
                                    kLostCom1 + kCentred + kSerialConnected + LogLine(GoodReport(4, 0)) +
                                    kRepliedAgain + LogLine(GoodReport(5, 0)) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, Calls());
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.ReceivedOnLine(1), Wire(kPassesAfter));
}

TEST_F(FailsafeRun, WithoutItTheJoystickHoldsItsLastValues) {
  Script(std::vector<ControllerSim::Answer>(100, ControllerSim::Silence()));
  console.escOnKeyTest = 1 + 3 + 100 + 2;

  Run();

  const std::vector<Report> reports = {GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1), GoodReport(4, 1),
                                       GoodReport(5, 1)};
  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf(reports) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(reports));
}

}  // namespace
}  // namespace stickbridge::testing
