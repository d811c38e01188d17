// A reply still arriving when the bridge looks is waited for, briefly, and
// then the whole-reply rule decides as before. First on the simulator's
// step-by-step pty with the console's clock scripted, then against a model
// of a real controller behind a USB serial adapter on the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "base/linux/unique_fd.h"
#include "bridge/bridge_run.h"
#include "bridge/linux/console.h"
#include "serial/linux/serial_port.h"
#include "serial/serial_port.h"
#include "tests/support/adapter_model.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/controller_sim.h"
#include "tests/support/pty.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Bytes kReply = ControllerSim::Reply(5, 6, 7, 8, 780);
const std::string kReplyLog = "L vert: 1006  | L hori: 1005  | R vert: 1008  | R hori: 1007  | btn: 1\n";
const Report kReplyReport = {1005, 1006, 1007, 1008, 1};

Bytes Part(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

TEST_F(BridgeRun, TheRestOfAReplyLandingDuringTheWaitIsFedInTheSamePass) {
  controller.Then(ControllerSim::Send(Part(kReply, 0, 62)));
  console.onFineSleep = [this](int) {
    if (console.fineSleeps.size() == 2) controller.Arrive(Part(kReply, 62, 76));
  };
  console.escOnKeyTest = 2;

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + kReplyLog + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls({kReplyReport}));
  EXPECT_EQ(console.sleeps, Sleeps(2));
  // Found at the second query after the first: no third sleep.
  EXPECT_EQ(console.fineSleeps, (std::vector<int>{500, 500}));
  ExpectWire(2);
}

TEST_F(BridgeRun, NoPassWaitsWhenTheQueueIsEmptyOrHoldsAWholeReplyOrMore) {
  controller.Then(ControllerSim::Send(kReply));
  controller.Then(ControllerSim::Silence());
  controller.Then(ControllerSim::Send(kReply));
  Bytes long77 = ControllerSim::Reply(0, 0, 0, 0, 0);
  long77.push_back(0x00);
  controller.Then(ControllerSim::Send(long77));
  console.escOnKeyTest = 5;

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + kReplyLog + kReplyLog + kEsc + kTeardown);
  EXPECT_EQ(console.fineSleeps, std::vector<int>{});
  EXPECT_EQ(console.sleeps, Sleeps(5));
  ExpectWire(5);
}

// What arrives meanwhile, from the console rather than the line, is kept.
// Poll 1 is answered during pass 1's sleep, so pass 2 is the one that waits.
TEST_F(BridgeRun, AStopSignalDuringTheWaitEndsTheRunAfterThatPass) {
  controller.Then(ControllerSim::Send(Part(kReply, 0, 40)));
  console.onFineSleep = [this](int) { console.stopRequested = true; };

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls({}));
  EXPECT_EQ(console.sleeps, Sleeps(2)) << "the waiting pass still ends with its sleep";
  EXPECT_EQ(console.keyTests, 2);
  EXPECT_FALSE(console.fineSleeps.empty());
  ExpectWire(2);
}

TEST_F(BridgeRun, EscPressedDuringTheWaitIsSeenByThatPassesKeyTest) {
  controller.Then(ControllerSim::Send(Part(kReply, 0, 40)));
  std::vector<int> keyTestsDuringTheWait;
  console.onFineSleep = [this, &keyTestsDuringTheWait](int) {
    keyTestsDuringTheWait.push_back(console.keyTests);
    console.escOnKeyTest = 2;
  };

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + kEsc + kTeardown);
  EXPECT_EQ(console.sleeps, Sleeps(2));
  EXPECT_EQ(console.keyTests, 2);
  ASSERT_FALSE(keyTestsDuringTheWait.empty());
  EXPECT_EQ(keyTestsDuringTheWait, std::vector<int>(keyTestsDuringTheWait.size(), 1)) << "the wait takes no key";
  ExpectWire(2);
}

// Replies handed over as an adapter does: the first 62 bytes during the
// bridge's sleep, the last 14 a little into the next pass (during a wait's
// second sleep, or else in the pass's own sleep, just before the next
// reply's first packet). The first reply's rest comes too late for the wait
// of the pass that finds its first packet. That pass drops 62 bytes, and
// from then on every pass finds 76 at once: one reply's rest and the next
// one's first packet. Taken at once, as a pass that does not wait would,
// they are dropped on every pass; the pass after the drop that waits for a
// pause instead takes 90 (dropped), and from the next pass on each reply is
// read whole.
TEST_F(BridgeRun, ReadsOutOfStepWithTheRepliesFallBackInStepAfterOneMoreDrop) {
  constexpr int kPasses = 8;
  std::vector<Bytes> replies;
  for (int k = 1; k <= kPasses; ++k) replies.push_back(ControllerSim::Reply(static_cast<std::int16_t>(k), 0, 0, 0, 0));
  ASSERT_NE(replies[0][62], ControllerReply::kFirstByte) << "a rest must not look like the start of a reply";
  for (const Bytes& reply : replies) controller.Then(ControllerSim::Send(Part(reply, 0, 62)));
  Bytes rest;  // the rest of the last reply begun, not yet handed over
  bool restPastTheWait = true;
  int fineSleepsThisPass = 0;
  console.onSleep = [&](int) {
    fineSleepsThisPass = 0;
    if (!rest.empty()) controller.Arrive(rest);
    const std::size_t answeredBefore = controller.PollFrames();
    controller.Step();
    const std::size_t answered = controller.PollFrames();
    if (answered > answeredBefore && answered <= replies.size()) rest = Part(replies[answered - 1], 62, 76);
  };
  console.onFineSleep = [&](int) {
    if (++fineSleepsThisPass != 2 || rest.empty()) return;
    if (restPastTheWait) {
      restPastTheWait = false;
      return;
    }
    controller.Arrive(rest);
    rest.clear();
  };
  console.escOnKeyTest = kPasses;

  Run();

  // Pass 2 drops the lone first packet, pass 3 the 90 bytes; passes 4 to 8
  // feed replies 3 to 7.
  const std::vector<Report> fed = {{1003, 1000, 1000, 1000, 0},
                                   {1004, 1000, 1000, 1000, 0},
                                   {1005, 1000, 1000, 1000, 0},
                                   {1006, 1000, 1000, 1000, 0},
                                   {1007, 1000, 1000, 1000, 0}};
  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(fed) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(fed));
  std::vector<int> fineSleeps = {500, 500, 500, 500, 500, 500, 216};  // pass 2: the bound for 14 bytes
  fineSleeps.insert(fineSleeps.end(), 6, 500);  // pass 3: 90 bytes, quiet from the second query on
  fineSleeps.insert(fineSleeps.end(), 6, 500);  // pass 4: the same with a reply alone
  fineSleeps.insert(fineSleeps.end(), 8, 500);  // passes 5 to 8: the rest is found at the second query
  EXPECT_EQ(console.fineSleeps, fineSleeps);
  EXPECT_EQ(console.sleeps, Sleeps(kPasses));
  ExpectWire(kPasses);
}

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
    EXPECT_EQ(adapter.HandOversUntil(first), std::vector<Bytes>{Part(kReply, 0, 62)});

    ASSERT_TRUE(adapter.NextHandOver());
    const Clock::time_point rest = *adapter.NextHandOver();
    EXPECT_NEAR(after(rest), row.rest, 1.0);
    EXPECT_TRUE(adapter.HandOversUntil(rest - std::chrono::nanoseconds(1)).empty());
    EXPECT_EQ(adapter.HandOversUntil(rest), std::vector<Bytes>{Part(kReply, 62, 76)});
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

  Bytes joined = Part(kReply, 62, 76);
  joined.insert(joined.end(), second.begin(), second.begin() + 48);
  EXPECT_EQ(packets, (std::vector<Bytes>{Part(kReply, 0, 62), joined, Part(second, 48, 76)}));
}

// The passes and the link's waits on the real clock of a PosixConsole; only
// the settling sleep is skipped. Notes how long each pass took without its
// sleep.
class RealClockConsole : public ScriptedConsole {
 public:
  void Sleep(int milliseconds) override {
    sleeps.push_back(milliseconds);
    const std::int64_t now = clock_.NowMicroseconds();
    if (sleeps.size() > 1) passWork.push_back(now - passBegan_);
    if (sleeps.size() > 1) clock_.Sleep(milliseconds);
    passBegan_ = clock_.NowMicroseconds();
  }
  std::int64_t NowMicroseconds() override { return clock_.NowMicroseconds(); }
  void SleepMicroseconds(int microseconds) override {
    fineSleeps.push_back(microseconds);
    clock_.SleepMicroseconds(microseconds);
  }

  std::vector<std::int64_t> passWork;  // microseconds

 private:
  UniqueFd noKeyboard_{open("/dev/null", O_RDONLY | O_CLOEXEC)};
  PosixConsole clock_{noKeyboard_.Get()};
  std::int64_t passBegan_ = 0;
};

// The real port, with what each pass found: its first queue count and its
// read (size and first byte).
class PassRecordingPort : public SerialPort {
 public:
  struct Pass {
    std::size_t firstQueued = 0;
    std::size_t queries = 0;
    long read = 0;
    std::uint8_t firstByte = 0;
  };
  explicit PassRecordingPort(SerialPort& port) : port_(port) {}

  OpenResult OpenExclusive(const char* portName) override { return port_.OpenExclusive(portName); }
  bool ReadSettings() override { return port_.ReadSettings(); }
  bool ApplyLineSettings() override { return port_.ApplyLineSettings(); }
  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    passes.emplace_back();
    return port_.Write(bytes, count);
  }
  void ClearError() override { port_.ClearError(); }
  std::size_t QueuedCount() override {
    const std::size_t queued = port_.QueuedCount();
    if (!passes.empty() && passes.back().queries++ == 0) passes.back().firstQueued = queued;
    return queued;
  }
  long Read(std::uint8_t* buffer, std::size_t count) override {
    const long read = port_.Read(buffer, count);
    if (!passes.empty() && read > 0) passes.back().read = read, passes.back().firstByte = buffer[0];
    return read;
  }
  void ClosePort() override { port_.ClosePort(); }
  const SystemError& LastError() const override { return port_.LastError(); }
  CallResult LastCallResult() const override { return port_.LastCallResult(); }

  std::vector<Pass> passes;  // the first is the StartFrame's write

 private:
  SerialPort& port_;
};

struct AdapterRun {
  std::size_t passes = 0;
  std::vector<long> xs;  // the X axis of every fed report, in order
  std::vector<PassRecordingPort::Pass> seen;
  std::size_t fineSleeps = 0;
  std::int64_t longestPassWork = 0;
  std::vector<std::string> violations;
  double Share() const { return static_cast<double>(xs.size()) / static_cast<double>(passes - 1); }
};

// Poll k is answered with answer(k); the bridge runs the given passes with
// logging off, as a user who wants speed would.
template <typename Answer>
AdapterRun RunAgainstAdapter(AdapterModel::Timing timing, std::size_t passes, Answer answer) {
  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyUSB0", controller.SlavePath());
  PosixSerialPort realPort(folder.Path());
  PassRecordingPort port(realPort);
  RecordingDriver driver;
  RealClockConsole console;
  for (std::size_t k = 1; k <= passes + 8; ++k) {
    const Bytes bytes = answer(k);
    controller.Then(bytes.empty() ? ControllerSim::Silence() : ControllerSim::Send(bytes));
  }
  console.escOnKeyTest = static_cast<int>(passes);
  controller.StartAdapter(timing);
  RunBridge("COM1", 1, true, BridgePlatform{console, port, driver});
  controller.StopBackground();

  AdapterRun run;
  run.passes = passes;
  for (const std::string& call : driver.calls) {
    long x = 0;
    unsigned axis = 0;
    if (std::sscanf(call.c_str(), "SetAxis(%ld, 1, 0x%x)", &x, &axis) == 2 && axis == 0x30) run.xs.push_back(x);
  }
  run.seen.assign(port.passes.begin() + 1, port.passes.end());
  run.fineSleeps = console.fineSleeps.size();
  run.longestPassWork = *std::max_element(console.passWork.begin(), console.passWork.end());
  run.violations = controller.Violations();
  return run;
}

Bytes Numbered(std::size_t k) { return ControllerSim::Reply(static_cast<std::int16_t>(k), 0, 0, 0, 0); }

// A wait ends 8.6 ms after it began at the latest (one byte queued); what is
// left of a pass is a few system calls. The wait's exact bound is proven on
// the scripted clock; on the real one a busy machine wakes the cycle late by
// several milliseconds, so this only tells a bounded wait from one that is
// not.
constexpr std::int64_t kLongestPassWorkMicroseconds = 8600 + 10000;

struct LatencyCase {
  const char* name;
  microseconds turnaround, latency;
  double leastShare;  // of the answered polls, when every other one is answered
  // Of the passes after the first, when every poll is answered; 0: not judged. On an idle machine
  // every pass after the first feeds; a busy one makes the simulator or the pty late by a few ms now
  // and then, each time costing a few passes: 94-98 % with other builds running, down to 78 % beside
  // the whole suite. The bound is loose for that; the stretch below is what tells reads that stay out
  // of step.
  double leastShareEveryPoll;
};

// A hand-over late beyond the wait costs the pass that finds a reply's
// first packet alone and the pass after, which waits for a pause; one that
// holds back a whole reply costs a pass that finds nothing, one that takes
// two replies' worth, and the pass that waits for a pause. This leaves room
// for more late hand-overs close behind the first (4 in a row seen on a busy
// machine); reads that stay out of step lose dozens of passes in a row.
constexpr std::size_t kLongestUnfedStretch = 8;

void PrintTo(const LatencyCase& latencyCase, std::ostream* out) { *out << latencyCase.name; }

class RealAdapter : public ::testing::TestWithParam<LatencyCase> {};

void ExpectOnlyWholeRepliesInOrder(const AdapterRun& run, std::size_t passes) {
  EXPECT_EQ(run.violations, std::vector<std::string>{});
  for (std::size_t i = 0; i < run.xs.size(); ++i) {
    EXPECT_GE(run.xs[i], 1001);
    EXPECT_LE(run.xs[i], 1000 + static_cast<long>(passes));
    if (i > 0) {
      EXPECT_GT(run.xs[i], run.xs[i - 1]) << "a reply fed twice or out of order";
    }
  }
  EXPECT_LE(run.longestPassWork, kLongestPassWorkMicroseconds);
}

// With a silent poll between two answered ones, every reply is alone on the
// line: a pass that finds its first packet waits for the last and feeds it.
TEST_P(RealAdapter, EveryReplyAloneOnTheLineIsFed) {
  const LatencyCase& latencyCase = GetParam();
  constexpr std::size_t kPasses = 100;
  const AdapterRun run = RunAgainstAdapter({latencyCase.turnaround, latencyCase.latency}, kPasses,
                                           [](std::size_t k) { return k % 2 == 1 ? Numbered(k) : Bytes{}; });

  const std::size_t answered = kPasses / 2 - 1;  // the last may still be on its way
  std::printf("%s, every other poll answered: fed %zu of %zu replies\n", latencyCase.name, run.xs.size(), kPasses / 2);
  ExpectOnlyWholeRepliesInOrder(run, kPasses);
  if (latencyCase.leastShare == 0) {
    EXPECT_EQ(run.xs, std::vector<long>{}) << "the last packet comes after the longest wait";
  } else {
    EXPECT_GE(static_cast<double>(run.xs.size()), latencyCase.leastShare * static_cast<double>(answered));
  }
}

// Every poll answered. A late hand-over (here: the simulator's thread or the
// pty late by a few ms on a busy machine) can leave the reads out of step
// with the replies, each taking one reply's rest with the next one's first
// packet; after such a drop the next pass waits for a pause in the line, so
// a stretch of passes that feed nothing stays short.
TEST_P(RealAdapter, EveryPollAnsweredFeedsOnlyWholeRepliesInOrder) {
  const LatencyCase& latencyCase = GetParam();
  constexpr std::size_t kPasses = 150;
  const AdapterRun run = RunAgainstAdapter({latencyCase.turnaround, latencyCase.latency}, kPasses, Numbered);

  std::size_t firstPackets = 0;
  std::size_t caught = 0;
  std::size_t unfed = 0;
  std::size_t longestUnfed = 0;
  for (std::size_t i = 1; i < run.seen.size(); ++i) {
    const PassRecordingPort::Pass& pass = run.seen[i];
    const bool fed = pass.read == 76 && pass.firstByte == 0x55;
    unfed = fed ? 0 : unfed + 1;
    longestUnfed = std::max(longestUnfed, unfed);
    if (pass.firstQueued != AdapterModel::kPacketSize) continue;
    ++firstPackets;
    if (fed) ++caught;
  }
  std::printf(
      "%s, every poll answered: fed %zu of %zu passes after the first (%.1f %%); "
      "%zu of %zu passes that found 62 bytes fed a reply; at most %zu passes in a row fed nothing\n",
      latencyCase.name, run.xs.size(), kPasses - 1, 100 * run.Share(), caught, firstPackets, longestUnfed);
  ExpectOnlyWholeRepliesInOrder(run, kPasses);
  if (latencyCase.leastShareEveryPoll > 0) {
    EXPECT_GE(run.Share(), latencyCase.leastShareEveryPoll);
    EXPECT_LE(longestUnfed, kLongestUnfedStretch) << "the reads stayed out of step with the replies";
  }
}

// At the adapter's default 16 ms the last packet always comes after the
// wait's bound.
const LatencyCase kLatencies[] = {
    {"Turnaround0msLatency1ms", microseconds(0), milliseconds(1), 0.9, 0.0},
    {"Turnaround500usLatency1ms", microseconds(500), milliseconds(1), 0.9, 0.6},
    {"Turnaround1msLatency1ms", milliseconds(1), milliseconds(1), 0.9, 0.0},
    {"Turnaround2msLatency1ms", milliseconds(2), milliseconds(1), 0.9, 0.0},
    {"Turnaround500usLatency16ms", microseconds(500), milliseconds(16), 0.0, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Latencies, RealAdapter, ::testing::ValuesIn(kLatencies),
                         [](const ::testing::TestParamInfo<LatencyCase>& info) { return info.param.name; });

struct WrongAnswer {
  const char* name;
  Bytes (*answer)(std::size_t);
};

void PrintTo(const WrongAnswer& wrong, std::ostream* out) { *out << wrong.name; }

class RealAdapterWrongAnswer : public ::testing::TestWithParam<WrongAnswer> {};

TEST_P(RealAdapterWrongAnswer, IsStillDroppedAfterTheWait) {
  constexpr std::size_t kPasses = 60;
  const AdapterRun run = RunAgainstAdapter({microseconds(500), milliseconds(1)}, kPasses, GetParam().answer);

  EXPECT_EQ(run.violations, std::vector<std::string>{});
  EXPECT_EQ(run.xs, std::vector<long>{});
  EXPECT_GT(run.fineSleeps, 0u) << "the short packets were waited for";
  EXPECT_LE(run.longestPassWork, kLongestPassWorkMicroseconds);
}

const WrongAnswer kWrongAnswers[] = {
    {"OneByteShort", [](std::size_t k) { return Part(Numbered(k), 0, 75); }},
    {"TwoRepliesTogether",
     [](std::size_t k) {
       Bytes two = Numbered(k);
       const Bytes next = Numbered(k + 1);
       two.insert(two.end(), next.begin(), next.end());
       return two;
     }},
    {"WrongFirstByte",
     [](std::size_t k) {
       return ControllerSim::Reply(static_cast<std::int16_t>(k), 0, 0, 0, 0, {{0, 0xAA}});
     }},
};

INSTANTIATE_TEST_SUITE_P(Answers, RealAdapterWrongAnswer, ::testing::ValuesIn(kWrongAnswers),
                         [](const ::testing::TestParamInfo<WrongAnswer>& info) { return info.param.name; });

}  // namespace
}  // namespace stickbridge::testing
