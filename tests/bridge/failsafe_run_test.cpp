// The failsafe in whole runs on the real serial layer, at the clock seam: a
// controller that falls silent, one that sends only garbage or parts of
// replies, and one that is unplugged and plugged in again each get the
// joystick centred once, at the first look of the cycle once the time given
// has passed since the last whole reply was fed, however long its passes,
// and fed again from the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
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

// The failsafe's line when it centred this long after the last reply: the
// line it always was within a pass of its time, else the time that passed.
std::string CentredLine(int failsafeMilliseconds, std::int64_t passedMicroseconds) {
  const int passed = static_cast<int>(passedMicroseconds / 1000);
  char line[96];
  if (passed - failsafeMilliseconds <= 10) {
    std::snprintf(line, sizeof line, "No reply for %d ms: sticks centred\n", failsafeMilliseconds);
  } else {
    std::snprintf(line, sizeof line, "No reply for %d ms: sticks centred after %d ms\n", failsafeMilliseconds, passed);
  }
  return line;
}

// Replies told apart by their values; the second presses the button, which
// stays latched until a failsafe releases it.
Bytes GoodReply(int index) {
  const auto value = static_cast<std::int16_t>(100 * index);
  return ControllerSim::Reply(value, static_cast<std::int16_t>(-value), 0, 0, index == 2 ? 780 : 0);
}
Report GoodReport(int index, int button) { return {1000 + 100L * index, 1000 - 100L * index, 1000, 1000, button}; }
const Report kCentredReport = {1000, 1000, 1000, 1000, 0};

RunSettings WithFailsafe() {
  RunSettings options;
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
    driver.onCall = [this](const std::string& call) {
      if (call.rfind("SetBtn(", 0) == 0) reportedAt.push_back(console.nowMicroseconds);
    };
  }
  void Script(const std::vector<ControllerSim::Answer>& between) {
    for (int i = 1; i <= 3; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
    controller.Then(between);
    for (int i = 4; i <= 5; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
  }
  // The log and driver calls of such a run: three reports, the centring,
  // then two reports with the button's latch released again.
  static std::string Log(const std::string& centred = kCentred) {
    return LogOf({GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1)}) + centred + LogLine(GoodReport(4, 0)) +
           kRepliedAgain + LogLine(GoodReport(5, 0));
  }
  static std::vector<std::string> Calls() {
    return RunCalls(
        {GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1), kCentredReport, GoodReport(4, 0), GoodReport(5, 0)});
  }

  // The time from the last report before the centring, the given one of
  // the reports, to the centring: at least the failsafe's time, and the
  // centring comes at the first look of the cycle (the end of a pass, where
  // its sleep begins) at or after it.
  std::int64_t ExpectCentredOnTime(std::size_t centring, int failsafeMilliseconds) {
    EXPECT_GT(reportedAt.size(), centring);
    if (reportedAt.size() <= centring || centring == 0) return 0;
    const std::int64_t fedAt = reportedAt[centring - 1];
    const std::int64_t centredAt = reportedAt[centring];
    const std::int64_t due = fedAt + std::int64_t{failsafeMilliseconds} * 1000;
    EXPECT_GE(centredAt, due) << "never before its time";
    const auto look = std::lower_bound(console.sleptAt.begin(), console.sleptAt.end(), centredAt);
    EXPECT_TRUE(look != console.sleptAt.begin() && look != console.sleptAt.end() && *look == centredAt)
        << "centred at the end of a pass, before its sleep";
    if (look != console.sleptAt.begin()) {
      EXPECT_LT(*(look - 1), due) << "the look before it came before its time";
    }
    return centredAt - fedAt;
  }

  // Seen by the test: the clock at every report that reached the joystick
  // (its button is its last write), the centring's too.
  std::vector<std::int64_t> reportedAt;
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

  EXPECT_EQ(Run("COM1", 1, false, WithFailsafe()), RunOutcome::kStopped);

  const std::int64_t passed = ExpectCentredOnTime(3, 100);
  EXPECT_EQ(console.transcript, kAttached + kReady + Log(CentredLine(100, passed)) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, Calls());
  if (GetParam().answer.kind == ControllerSim::Answer::Kind::Silence) {
    EXPECT_EQ(passed, 100000) << "silent passes of 10 ms reach the time exactly";
  }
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

// Each reply is fed at the start of the pass after its poll's, so eight
// silent polls leave 90 ms from one fed reply to the next.
TEST_F(FailsafeRun, ATroubleShorterThanItsTimeChangesNothing) {
  Script(std::vector<ControllerSim::Answer>(kFailsafePasses - 2, ControllerSim::Silence()));
  constexpr std::size_t kPasses = 1 + 3 + (kFailsafePasses - 2) + 2;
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

// Passes far longer than 10 ms: a controller that sends part of a reply
// for every poll (the pass waits for the rest, and the next one for the
// line to go quiet), one that dribbles a byte a millisecond, and silent
// passes whose time-outs end late, on a coarse system tick, as a Windows
// serial driver's may. Ten passes are then far more than 100 ms.
struct LongPasses {
  const char* name;
  ControllerSim::Answer answer;
  bool dribble;
  int timeOutOverrunMicroseconds;
};

Bytes FirstBytesOfAReply(std::size_t count) {
  const Bytes reply = GoodReply(1);
  return Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(count));
}

void PrintTo(const LongPasses& passes, std::ostream* out) { *out << passes.name; }

class FailsafeOverLongPasses : public FailsafeRun, public ::testing::WithParamInterface<LongPasses> {};

TEST_P(FailsafeOverLongPasses, CentresAtTheFirstLookAfterItsTime) {
  const LongPasses& passes = GetParam();
  for (int i = 1; i <= 3; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
  controller.AnswerEveryPollWith(passes.answer);
  port.emptyWaitOverrunMicroseconds = passes.timeOutOverrunMicroseconds;
  if (passes.dribble) {
    port.onWait = [this](int) {
      if (reportedAt.size() < 3) return;
      console.nowMicroseconds += 1000;
      controller.Arrive({0xAA});
    };
  }
  console.onSleep = [this](int) {
    if (console.transcript.find("sticks centred") != std::string::npos) console.stopRequested = true;
    controller.Step();
  };
  console.stopAfterSleeps = 1000;  // a run that goes wrong ends too

  EXPECT_EQ(Run("COM1", 1, false, WithFailsafe()), RunOutcome::kStopped);

  const std::int64_t passed = ExpectCentredOnTime(3, 100);
  const std::vector<Report> reports = {GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1)};
  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf(reports) + CentredLine(100, passed) + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls({GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1), kCentredReport}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailsafeOverLongPasses,
                         ::testing::Values(LongPasses{"PartsOfReplies", ControllerSim::Send(FirstBytesOfAReply(40)),
                                                      false, 0},
                                           LongPasses{"DribbledBytes", ControllerSim::Silence(), true, 0},
                                           LongPasses{"TimeOutsOnACoarseTick", ControllerSim::Silence(), false, 15600}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port lost and waited for, where the failsafe's time ends in a wait's
// sleep or in the settling time once the port is back: the sleep is cut at
// the failsafe's time, which the centring keeps exactly. Without a
// terminal the wait sleeps from try to try; with one, once a pass.
struct LostPortCase {
  const char* name;
  bool hasKeys;
  int failsafeMilliseconds;
  std::size_t plugInOnWaitingSleep;
  bool centredInTheWait;  // else in the settling time
};

void PrintTo(const LostPortCase& lost, std::ostream* out) { *out << lost.name; }

class FailsafeOverALostPort : public FailsafeRun, public ::testing::WithParamInterface<LostPortCase> {};

TEST_P(FailsafeOverALostPort, CentresAtItsTimeInAWaitOrTheSettle) {
  const LostPortCase& lost = GetParam();
  port.answerInWait = true;
  Script({ControllerSim::HangUp()});
  console.hasKeys = lost.hasKeys;
  std::size_t waitingSleeps = 0;
  console.onSleep = [&](int) {
    const std::size_t lossLine = console.transcript.find(kLostCom1);
    if (lossLine == std::string::npos || console.transcript.find(kSerialConnected, lossLine) != std::string::npos) {
      if (EndsWith(console.transcript, LogLine(GoodReport(5, 0)))) console.stopRequested = true;
      return;
    }
    if (++waitingSleeps == lost.plugInOnWaitingSleep) {
      ReplugController();
      folder.Remove("ttyACM0");
      folder.Link("ttyACM0", controller.SlavePath());
    }
  };
  RunSettings options;
  options.failsafeMilliseconds = lost.failsafeMilliseconds;
  console.stopAfterSleeps = 1000;  // a run that goes wrong ends too

  EXPECT_EQ(Run("COM1", 1, false, options), RunOutcome::kStopped);

  const int time = lost.failsafeMilliseconds;
  EXPECT_EQ(ExpectCentredOnTime(3, time), std::int64_t{time} * 1000) << "woken for it";
  const std::string centred = CentredLine(time, std::int64_t{time} * 1000);
  const std::string back = lost.centredInTheWait ? centred + kSerialConnected : kSerialConnected + centred;
  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf({GoodReport(1, 0), GoodReport(2, 1), GoodReport(3, 1)}) +
                                    kLostCom1 + back + LogLine(GoodReport(4, 0)) + kRepliedAgain +
                                    LogLine(GoodReport(5, 0)) + kTeardown);
  EXPECT_EQ(driver.calls, Calls());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailsafeOverALostPort,
                         ::testing::Values(LostPortCase{"WithoutATerminalInTheWait", false, 1200, 4, true},
                                           LostPortCase{"WithoutATerminalInTheSettle", false, 1200, 1, false},
                                           LostPortCase{"WithATerminalInTheSettle", true, 700, 20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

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
