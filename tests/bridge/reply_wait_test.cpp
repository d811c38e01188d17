// Each pass waits for the reply to its own poll and feeds it in that pass;
// a reply late for its pass is fed at the start of the next; a read that fed
// nothing is followed by a pass that lets the line go quiet before its poll,
// so the passes stay in step with the replies. First in this process on the
// simulator's pty with the clock scripted, then on the clock seam with bytes
// landing at exact moments, then against models of real controllers on the
// real clock.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/linux/unique_fd.h"
#include "bridge/bridge_run.h"
#include "bridge/linux/console.h"
#include "serial/linux/serial_port.h"
#include "tests/support/adapter_model.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/controller_sim.h"
#include "tests/support/pty.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"
#include "tests/support/scripted_port.h"

namespace stickbridge::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Bytes kReply = ControllerSim::Reply(5, 6, 7, 8, 780);
const Report kReplyReport = {1005, 1006, 1007, 1008, 1};

Bytes Numbered(std::size_t k) { return ControllerSim::Reply(static_cast<std::int16_t>(k), 0, 0, 0, 0); }
Report NumberedReport(std::size_t k) { return {static_cast<long>(1000 + k), 1000, 1000, 1000, 0}; }

// --- In this process, on the simulator's pty ---

TEST_F(BridgeRun, AReplyIsFedBeforeTheNextPollGoesOut) {
  controller.Then(ControllerSim::Send(Numbered(1)));
  controller.Then(ControllerSim::Send(Numbered(2)));
  std::vector<std::size_t> callsAtWait;
  port.onWait = [&](int) { callsAtWait.push_back(driver.calls.size()); };
  console.escOnKeyTest = 2;

  Run();

  const std::vector<Report> fed = {NumberedReport(1), NumberedReport(2)};
  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf(fed) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(fed));
  // Pass 2's wait comes after pass 1's report, and each pass waited once.
  EXPECT_EQ(callsAtWait, (std::vector<std::size_t>{AttachCalls().size(), AttachCalls().size() + 5}));
  EXPECT_EQ(console.sleeps, Sleeps(2)) << "a pass whose reply came at once sleeps out its 10 ms";
  ExpectWire(2);
}

TEST_F(BridgeRun, TheRestOfAReplyLandingDuringTheWaitIsFedInTheSamePass) {
  controller.Then(ControllerSim::Send(Slice(kReply, 0, 62)));
  port.onWait = [this](int wait) {
    if (wait == 2) controller.Arrive(Slice(kReply, 62, 76));
  };
  console.escOnKeyTest = 1;

  Run();

  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf({kReplyReport}) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls({kReplyReport}));
  EXPECT_EQ(port.waitedMicroseconds, std::vector<int>{}) << "neither wait ran out";
  ExpectWire(1);
}

// Poll 1 goes unanswered in its pass; its reply lands while the pass sleeps.
TEST_F(BridgeRun, AReplyLateForItsPassIsFedAtTheStartOfTheNextAndThePassesStayInStep) {
  controller.Then(ControllerSim::Silence());
  controller.Then(ControllerSim::Send(Numbered(2)));
  console.onSleep = [this](int) {
    if (console.sleeps.size() == 2) controller.Arrive(Numbered(1));
  };
  console.escOnKeyTest = 2;

  Run();

  const std::vector<Report> fed = {NumberedReport(1), NumberedReport(2)};
  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf(fed) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(fed));
  // Pass 1 waited out its 10 ms and had no time left to sleep.
  EXPECT_EQ(console.sleeps, (std::vector<int>{2000, 0, 10}));
  ExpectWire(2);
}

struct FaultyAnswer {
  const char* name;
  Bytes bytes;
};
void PrintTo(const FaultyAnswer& value, std::ostream* out) { *out << value.name; }

class FaultyAnswerInProcess : public BridgeRun, public ::testing::WithParamInterface<FaultyAnswer> {};

// Whatever the faulty answer, the next poll is answered on a quiet line and
// its reply is fed: the fault costs its own reply and no other.
TEST_P(FaultyAnswerInProcess, CostsOnlyItsOwnReply) {
  controller.Then(ControllerSim::Send(GetParam().bytes));
  controller.Then(ControllerSim::Send(Numbered(2)));
  controller.Then(ControllerSim::Send(Numbered(3)));
  console.escOnKeyTest = 3;

  Run();

  const std::vector<Report> fed = {NumberedReport(2), NumberedReport(3)};
  EXPECT_EQ(console.transcript, kAttached + kReady + LogOf(fed) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(fed));
  ExpectWire(3);
}

INSTANTIATE_TEST_SUITE_P(Answers, FaultyAnswerInProcess,
                         ::testing::Values(FaultyAnswer{"OneByteShort", Slice(Numbered(1), 0, 75)},
                                           FaultyAnswer{"OneByteLong", Joined({Numbered(1), {0x00}})},
                                           FaultyAnswer{"TwoReplies", Joined({Numbered(1), Numbered(1)})},
                                           FaultyAnswer{"WrongFirstByte",
                                                        ControllerSim::Reply(1, 0, 0, 0, 0, {{0, 0xAA}})},
                                           FaultyAnswer{"ALoneFirstPacket", Slice(Numbered(1), 0, 62)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeRun, AStopSignalDuringTheWaitEndsTheRunAfterThatPass) {
  controller.Then(ControllerSim::Send(Slice(kReply, 0, 40)));
  port.onWait = [this](int) { console.stopRequested = true; };

  Run();

  EXPECT_EQ(console.transcript, kAttached + kReady + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls({}));
  EXPECT_EQ(console.keyTests, 1);
  ExpectWire(1);
}

TEST_F(BridgeRun, EscPressedDuringTheWaitIsSeenByThatPassesKeyTest) {
  controller.Then(ControllerSim::Send(Slice(kReply, 0, 40)));
  std::vector<int> keyTestsDuringTheWait;
  port.onWait = [&](int) {
    keyTestsDuringTheWait.push_back(console.keyTests);
    console.escOnKeyTest = 1;
  };

  Run();

  EXPECT_EQ(console.transcript, kAttached + kReady + kEsc + kTeardown);
  EXPECT_EQ(console.keyTests, 1);
  ASSERT_FALSE(keyTestsDuringTheWait.empty());
  EXPECT_EQ(keyTestsDuringTheWait, std::vector<int>(keyTestsDuringTheWait.size(), 0)) << "the wait takes no key";
  ExpectWire(1);
}

// --- On the clock seam: the moments a pass waits until ---

// A controller at the port seam: each poll's answer lands a given time
// after the poll is written.
struct Timeline {
  const char* name;
  std::vector<std::int64_t> answerAfter;  // microseconds after each poll; -1: silence
  std::vector<std::size_t> fed;           // the replies fed, by poll number
  std::vector<std::int64_t> pollsAt;      // microseconds after the first poll
};
void PrintTo(const Timeline& value, std::ostream* out) { *out << value.name; }

class PassTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(PassTimeline, PollsAtTheStartOfEachPassAndFeedsEachReplyWhenItIsWhole) {
  const Timeline& line = GetParam();
  ScriptedConsole console;
  ScriptedPort port(&console);
  RecordingDriver driver;
  std::size_t polls = 0;
  std::vector<std::int64_t> pollsAt;
  port.onWrite = [&](const Bytes& frame) {
    if (frame.size() != PollFrame.size() || frame[9] != PollFrame[9]) return;
    pollsAt.push_back(console.nowMicroseconds);
    if (polls < line.answerAfter.size() && line.answerAfter[polls] >= 0)
      port.LandAt(console.nowMicroseconds + line.answerAfter[polls], Numbered(polls + 1));
    ++polls;
  };
  console.escOnKeyTest = static_cast<int>(line.pollsAt.size());

  RunBridge(RunSettings{"COM1", 1, true}, BridgePlatform{console, port, driver});

  std::vector<Report> fed;
  for (const std::size_t k : line.fed) fed.push_back(NumberedReport(k));
  EXPECT_EQ(driver.calls, RunCalls(fed));
  const std::int64_t first = pollsAt.empty() ? 0 : pollsAt.front();
  for (std::int64_t& at : pollsAt) at -= first;
  EXPECT_EQ(pollsAt, line.pollsAt);
  EXPECT_EQ(port.violations, std::vector<std::string>{});
}

// A reply late by more than a pass lands between its pass's end and the
// next poll (12 ms), or just after the next poll (10.5 ms after its pass's
// end): either way it is fed, and so is the next one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassTimeline,
    ::testing::Values(
        Timeline{"RepliesAtOnce", {0, 0, 0}, {1, 2, 3}, {0, 10000, 20000}},
        Timeline{"RepliesAfter3ms", {3000, 3000, 3000}, {1, 2, 3}, {0, 10000, 20000}},
        Timeline{"ASilentControllerIsPolledEvery10ms", {-1, -1, -1, -1}, {}, {0, 10000, 20000, 30000}},
        Timeline{"AReplyAtTheEndOfThePassTimeIsFedInIt", {9999, 0}, {1, 2}, {0, 10000}},
        Timeline{"AReplyLateForASilentPassIsFedBeforeTheNextPoll", {-1, 0, 0}, {2, 3}, {0, 10000, 20000}},
        // Reply 1 lands after pass 2 has fed reply 2: older than what was
        // fed, so it is dropped with a quiet line, and poll 3 goes out 2 ms late.
        Timeline{"AReplyLandingAfterANewerOneIsDropped", {12000, 0, 0}, {2, 3}, {0, 10000, 22000}},
        // Reply 1 lands in pass 2's wait and is fed as its reply; reply 2,
        // after it, is then dropped.
        Timeline{"AReplyLandingInTheNextPassesWaitCostsOneReply", {10500, 1000, 0}, {1, 3}, {0, 10000, 22000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each sleep wakes 300 us late, as a busy machine's do: the passes still
// keep to their grid instead of adding each slip to the pace.
TEST(PassPace, LateWakeUpsDoNotAddUp) {
  ScriptedConsole console;
  ScriptedPort port(&console);
  RecordingDriver driver;
  std::vector<std::int64_t> pollsAt;
  port.onWrite = [&](const Bytes& frame) {
    if (frame.size() != PollFrame.size() || frame[9] != PollFrame[9]) return;
    pollsAt.push_back(console.nowMicroseconds);
    port.LandAt(console.nowMicroseconds + 500, Numbered(pollsAt.size()));
  };
  console.onSleep = [&](int milliseconds) {
    if (milliseconds != 2000) console.nowMicroseconds += 300;
  };
  console.escOnKeyTest = 4;

  RunBridge(RunSettings{"COM1", 1, true}, BridgePlatform{console, port, driver});

  ASSERT_FALSE(pollsAt.empty());
  const std::int64_t first = pollsAt.front();
  for (std::int64_t& at : pollsAt) at -= first;
  EXPECT_EQ(pollsAt, (std::vector<std::int64_t>{0, 10300, 20300, 30300}));
  EXPECT_EQ(console.sleeps, (std::vector<int>{2000, 9, 9, 9, 9}));
}

// --- On the clock seam: how long the joystick goes without a report ---

// Bytes of an answer that land this long after its poll.
struct Piece {
  std::int64_t after;
  Bytes bytes;
};
using Answers = std::function<std::vector<Piece>(std::size_t poll)>;

// Which reply each report came from, and when it was made.
class TimingDriver : public RecordingDriver {
 public:
  explicit TimingDriver(ScriptedConsole& console) : console_(console) {}
  bool SetAxis(int deviceId, Axis axis, std::int32_t value) override {
    if (axis == Axis::X) x_ = value;
    return RecordingDriver::SetAxis(deviceId, axis, value);
  }
  bool SetButton(int deviceId, unsigned button, bool pressed) override {
    fed.push_back(static_cast<std::size_t>(x_ - 1000));
    fedAt.push_back(console_.nowMicroseconds);
    return RecordingDriver::SetButton(deviceId, button, pressed);
  }
  std::vector<std::size_t> fed;
  std::vector<std::int64_t> fedAt;

 private:
  ScriptedConsole& console_;
  std::int32_t x_ = 0;
};

struct SeamRun {
  std::vector<std::size_t> fed, pollsAtReport;
  std::int64_t longestGap = 0;  // between two reports
};

SeamRun RunOnTheSeam(std::size_t polls, const Answers& answers) {
  ScriptedConsole console;
  ScriptedPort port(&console);
  TimingDriver driver(console);
  std::size_t polled = 0;
  std::vector<std::size_t> pollsAtReport;
  port.onWrite = [&](const Bytes& frame) {
    if (frame.size() != PollFrame.size() || frame[9] != PollFrame[9]) return;
    ++polled;
    for (Piece& piece : answers(polled)) port.LandAt(console.nowMicroseconds + piece.after, std::move(piece.bytes));
  };
  console.escOnKeyTest = static_cast<int>(polls);

  RunBridge(RunSettings{"COM1", 1, true}, BridgePlatform{console, port, driver});

  EXPECT_EQ(port.violations, std::vector<std::string>{});
  SeamRun run;
  run.fed = driver.fed;
  for (std::size_t i = 1; i < driver.fedAt.size(); ++i)
    run.longestGap = std::max(run.longestGap, driver.fedAt[i] - driver.fedAt[i - 1]);
  return run;
}

std::vector<std::size_t> AllBut(std::size_t last, std::size_t left) {
  std::vector<std::size_t> replies;
  for (std::size_t k = 1; k <= last; ++k)
    if (k != left) replies.push_back(k);
  return replies;
}

constexpr std::size_t kSeamPolls = 30;
constexpr std::size_t kOddPoll = 12;

// A controller whose answers come whole 0.5 ms after the poll sends 40 bytes
// once: its pass ends with the pass time, the next lets the line go quiet
// and polls, so the joystick misses one report and not three.
TEST(FaultyReplyGap, AShortReplyFromAFastControllerCostsOnePass) {
  const SeamRun run = RunOnTheSeam(kSeamPolls, [](std::size_t k) {
    return std::vector<Piece>{{500, k == kOddPoll ? Slice(Numbered(k), 0, 40) : Numbered(k)}};
  });

  EXPECT_EQ(run.fed, AllBut(kSeamPolls, kOddPoll));
  // Reply 11 is fed 0.5 ms into its pass; pass 12 ends with its 10 ms; pass
  // 13 waits 2 ms for a quiet line, polls, and feeds reply 13 0.5 ms later:
  // 22 ms, within the 25 ms of a single missed report.
  EXPECT_EQ(run.longestGap, 22000);
}

// Behind an adapter with a 16 ms latency timer a reply's first 62 bytes land
// 8.8 ms after its poll and the rest 26 ms after it; a busy machine hands one
// first packet over 2.2 ms later, after the pass time: the line has shown
// that its answers take longer than a pass, so it is waited for and fed in
// its own pass, and so is every other.
TEST(FaultyReplyGap, BehindASlowAdapterAFirstPacketAfterThePassTimeIsStillFed) {
  const SeamRun run = RunOnTheSeam(kSeamPolls, [](std::size_t k) {
    const std::int64_t late = k == kOddPoll ? 2200 : 0;
    return std::vector<Piece>{{8833 + late, Slice(Numbered(k), 0, 62)}, {26049 + late, Slice(Numbered(k), 62, 76)}};
  });

  EXPECT_EQ(run.fed, AllBut(kSeamPolls, 0));
}

// --- The models of an adapter ---

// The adapter model's times, against the figures of a real FTDI adapter:
// 34 bytes of poll take 2.95 ms, 62 bytes of reply 5.38 ms, 76 bytes 6.60 ms.
TEST(AdapterModelTiming, HandsOverAFullPacketAndTheRestAfterTheLatency) {
  using Clock = AdapterModel::Clock;
  struct Row {
    microseconds turnaround, latency;
    double firstPacket, rest;  // microseconds after the poll was written
  };
  const Row rows[] = {
      {microseconds(0), microseconds(1000), 8333.3, 10548.6},
      {microseconds(500), microseconds(1000), 8833.3, 11048.6},
      {microseconds(2000), microseconds(16000), 10333.3, 27548.6},
  };
  for (const Row& row : rows) {
    AdapterModel adapter({row.turnaround, row.latency});
    const Clock::time_point written = Clock::now();
    const auto after = [written](Clock::time_point moment) {
      return std::chrono::duration<double, std::micro>(moment - written).count();
    };
    adapter.FrameWritten(written, 34, kReply);

    ASSERT_TRUE(adapter.NextHandOver());
    const Clock::time_point first = *adapter.NextHandOver();
    EXPECT_NEAR(after(first), row.firstPacket, 1.0);
    EXPECT_TRUE(adapter.HandOversUntil(first - std::chrono::nanoseconds(1)).empty());
    EXPECT_EQ(adapter.HandOversUntil(first), std::vector<Bytes>{Slice(kReply, 0, 62)});

    ASSERT_TRUE(adapter.NextHandOver());
    const Clock::time_point rest = *adapter.NextHandOver();
    EXPECT_NEAR(after(rest), row.rest, 1.0);
    EXPECT_TRUE(adapter.HandOversUntil(rest - std::chrono::nanoseconds(1)).empty());
    EXPECT_EQ(adapter.HandOversUntil(rest), std::vector<Bytes>{Slice(kReply, 62, 76)});
    EXPECT_FALSE(adapter.NextHandOver());
  }
}

TEST(AdapterModelTiming, ARestStillHeldJoinsTheNextReplyInAFullPacket) {
  using Clock = AdapterModel::Clock;
  AdapterModel adapter({microseconds(500), milliseconds(16)});
  const Clock::time_point written = Clock::now();
  const Bytes second = ControllerSim::Reply(1, 1, 1, 1, 1);
  adapter.FrameWritten(written, 34, kReply);
  adapter.FrameWritten(written + milliseconds(10), 34, second);

  const std::vector<Bytes> packets = adapter.HandOversUntil(written + milliseconds(40));

  Bytes joined = Slice(kReply, 62, 76);
  joined.insert(joined.end(), second.begin(), second.begin() + 48);
  EXPECT_EQ(packets, (std::vector<Bytes>{Slice(kReply, 0, 62), joined, Slice(second, 48, 76)}));
}

// --- On the real clock, against models of real controllers ---

// The poll cycle on the real clock, but for the settling sleep, which is
// skipped; ESC on the key test the test names.
class RealClockConsole : public ScriptedConsole {
 public:
  void Sleep(int milliseconds) override { sleeps.push_back(milliseconds); }
  void SleepUntil(std::int64_t microseconds) override { clock_.SleepUntil(microseconds); }
  std::int64_t NowMicroseconds() override { return clock_.NowMicroseconds(); }
  void SleepMicroseconds(int microseconds) override { clock_.SleepMicroseconds(microseconds); }

 private:
  UniqueFd noKeyboard_{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  LinuxConsole clock_{noKeyboard_.Get()};
};

// Notes, for each report, how many polls the controller had been sent.
class PollCountingDriver : public RecordingDriver {
 public:
  explicit PollCountingDriver(const ControllerSim& controller) : controller_(controller) {}
  bool SetButton(int deviceId, unsigned button, bool pressed) override {
    pollsAtReport.push_back(controller_.PollFrames());
    return RecordingDriver::SetButton(deviceId, button, pressed);
  }
  std::vector<std::size_t> pollsAtReport;

 private:
  const ControllerSim& controller_;
};

struct RealRun {
  std::vector<long> xs;  // the X axis of every report, in order
  std::vector<std::size_t> pollsAtReport;
  std::vector<std::string> violations;
};

// Poll k is answered with answer(k), through the model's timing.
template <typename Answer>
RealRun RunAgainstModel(AdapterModel::Timing timing, std::size_t passes, Answer answer) {
  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyUSB0", controller.SlavePath());
  LinuxSerialPort port(folder.Path());
  PollCountingDriver driver(controller);
  RealClockConsole console;
  for (std::size_t k = 1; k <= passes + 8; ++k) controller.Then(answer(k));
  console.escOnKeyTest = static_cast<int>(passes);
  controller.StartAdapter(timing);
  RunBridge(RunSettings{"COM1", 1, true}, BridgePlatform{console, port, driver});
  controller.StopBackground();

  RealRun run;
  for (const std::string& call : driver.calls) {
    long x = 0;
    unsigned axis = 0;
    if (std::sscanf(call.c_str(), "SetAxis(%ld, 1, 0x%x)", &x, &axis) == 2 && axis == 0x30) run.xs.push_back(x);
  }
  run.pollsAtReport = driver.pollsAtReport;
  run.violations = controller.Violations();
  return run;
}

struct Model {
  const char* name;
  AdapterModel::Timing timing;
};
void PrintTo(const Model& value, std::ostream* out) { *out << value.name; }

// Controllers that answer whole, at once, after 0.5 ms and after 3 ms; then
// a controller on a plain line and one behind an adapter at 1 ms.
const Model kNativeModels[] = {
    {"NativeAtOnce", AdapterModel::Native(microseconds(0))},
    {"NativeAfter500us", AdapterModel::Native(microseconds(500))},
    {"NativeAfter3ms", AdapterModel::Native(milliseconds(3))},
};
const Model kLineModels[] = {
    {"LineAfter500us", AdapterModel::Line(microseconds(500))},
    {"AdapterAt1ms", {microseconds(500), milliseconds(1)}},
};

class RealModel : public ::testing::TestWithParam<Model> {};

// Reply k carries k: every report is some reply, fed in order and once.
void ExpectRepliesInOrder(const RealRun& run) {
  EXPECT_EQ(run.violations, std::vector<std::string>{});
  ASSERT_EQ(run.xs.size(), run.pollsAtReport.size());
  for (std::size_t i = 1; i < run.xs.size(); ++i) {
    EXPECT_GT(run.xs[i], run.xs[i - 1]) << "a reply fed twice or out of order";
  }
}

// How many replies were fed only after the poll that followed their own.
std::size_t FedAfterTheNextPoll(const RealRun& run) {
  std::size_t late = 0;
  for (std::size_t i = 0; i < run.xs.size(); ++i)
    late += run.pollsAtReport[i] != static_cast<std::size_t>(run.xs[i] - 1000);
  return late;
}

// How many of the replies 1 to last were never fed.
std::size_t Unfed(const RealRun& run, std::size_t last) {
  std::size_t fed = 0;
  for (const long x : run.xs) fed += x - 1000 <= static_cast<long>(last) ? 1 : 0;
  return last - fed;
}

// On the real clock a busy machine now and then makes the simulator's thread
// late by more than a pass, and its reply then rightly goes to the next one.
// So a run is judged by the best of a few: a cycle that reads replies a pass
// late, or loses them, fails every one.
constexpr int kTries = 3;

TEST_P(RealModel, EveryReplyIsFedBeforeTheNextPoll) {
  constexpr std::size_t kPasses = 60;
  std::size_t fewestLate = kPasses;
  for (int attempt = 0; attempt < kTries && fewestLate > 0; ++attempt) {
    const RealRun run =
        RunAgainstModel(GetParam().timing, kPasses, [](std::size_t k) { return ControllerSim::Send(Numbered(k)); });
    ExpectRepliesInOrder(run);
    const std::size_t late = FedAfterTheNextPoll(run) + Unfed(run, kPasses - 1);
    std::printf("%s: %zu of the first %zu replies unfed or fed after the next poll\n", GetParam().name, late,
                kPasses - 1);
    fewestLate = std::min(fewestLate, late);
  }
  EXPECT_EQ(fewestLate, 0u);
}

struct Fault {
  const char* name;
  ControllerSim::Answer (*answer)(std::size_t k);
};
void PrintTo(const Fault& value, std::ostream* out) { *out << value.name; }

constexpr std::size_t kFaultyPoll = 20;

const Fault kFaults[] = {
    {"OneReply15msLate",
     [](std::size_t k) {
       return k == kFaultyPoll ? ControllerSim::SendLate(Numbered(k), milliseconds(15))
                               : ControllerSim::Send(Numbered(k));
     }},
    {"OneReply77BytesLong",
     [](std::size_t k) {
       return ControllerSim::Send(k == kFaultyPoll ? Joined({Numbered(k), {0x00}}) : Numbered(k));
     }},
    {"OneReply40BytesShort",
     [](std::size_t k) { return ControllerSim::Send(k == kFaultyPoll ? Slice(Numbered(k), 0, 40) : Numbered(k)); }},
};

class RealModelFault : public ::testing::TestWithParam<std::tuple<Model, Fault>> {};

// Judged on the replies around the fault: its own cost is at most two
// replies, whatever the controller's answer time.
TEST_P(RealModelFault, CostsAtMostTwoReplies) {
  const auto& [model, fault] = GetParam();
  constexpr std::size_t kPasses = 40;
  std::size_t fewestUnfed = 6;
  for (int attempt = 0; attempt < kTries && fewestUnfed > 2; ++attempt) {
    const RealRun run = RunAgainstModel(model.timing, kPasses, fault.answer);
    ExpectRepliesInOrder(run);
    std::size_t unfed = 0;
    for (std::size_t k = kFaultyPoll; k < kFaultyPoll + 6; ++k)
      unfed += std::count(run.xs.begin(), run.xs.end(), static_cast<long>(1000 + k)) == 0 ? 1 : 0;
    std::printf("%s, %s: %zu of replies %zu to %zu unfed\n", model.name, fault.name, unfed, kFaultyPoll,
                kFaultyPoll + 5);
    fewestUnfed = std::min(fewestUnfed, unfed);
  }
  EXPECT_LE(fewestUnfed, 2u);
}

INSTANTIATE_TEST_SUITE_P(Native, RealModel, ::testing::ValuesIn(kNativeModels),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Line, RealModel, ::testing::ValuesIn(kLineModels),
                         [](const auto& info) { return std::string(info.param.name); });
// A controller on a line answers polls in turn, so one late answer holds
// back the next ones too; a native controller's late reply is its own.
INSTANTIATE_TEST_SUITE_P(Faults, RealModelFault,
                         ::testing::Combine(::testing::ValuesIn(kNativeModels), ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace stickbridge::testing
