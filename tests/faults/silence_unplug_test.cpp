// A controller that falls silent, stops taking bytes, or is unplugged, with
// the bridge on the real serial layer. The cycle must keep its pace (one
// poll and one 10 ms sleep per pass), feed nothing it did not read whole,
// never spin, and still end on ESC or a stop signal with the teardown of
// the link as it then is. Silence and a full line change nothing; an
// unplugged controller is a lost port, waited for.
//
// The program's exit code on these paths is not checked here: the binary
// stops at the missing joystick driver on a machine without /dev/uinput,
// before it opens any port, so these runs are in-process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/linux/console.h"
#include "serial/serial_link.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/expected_text.h"

namespace stickbridge::testing {
namespace {

// Good replies with values that tell them apart, and what each feeds.
Bytes GoodReply(int index) {
  const auto value = static_cast<std::int16_t>(100 * index);
  return ControllerSim::Reply(value, static_cast<std::int16_t>(-value), static_cast<std::int16_t>(value + 1),
                              static_cast<std::int16_t>(-value - 1), 0);
}
Report GoodReport(int index) {
  return {1000 + 100L * index, 1000 - 100L * index, 1001 + 100L * index, 999 - 100L * index, 0};
}

// Passes that send far more than a pty line holds for a reader that takes
// nothing.
constexpr std::size_t kLineFillingPasses = 4000;

// How a run that goes quiet or loses its controller is ended: on the pass
// the test names, by ESC or by a stop signal just before the next pass.
struct Ending {
  const char* name;
  bool byEsc;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

const Ending kEndings[] = {{"Esc", true}, {"StopSignal", false}};

void EndAfter(ScriptedConsole& console, const Ending& ending, std::size_t passes) {
  if (ending.byEsc) {
    console.escOnKeyTest = static_cast<int>(passes);
  } else {
    console.stopAfterSleeps = passes + 1;  // the settling sleep comes first
  }
}

std::string Ended(const Ending& ending) { return (ending.byEsc ? kEsc : "") + kTeardown; }
// The end of a run whose port is gone: no line for closing it.
std::string EndedWhileWaiting(const Ending& ending) {
  return std::string(ending.byEsc ? kEsc : "") + kJoystickDisconnected;
}
constexpr char kLost[] = "Lost serial connection, waiting for COM1...\n";

struct Quiet {
  const char* name;
  int goodReplies;  // answered before the controller falls silent
};

void PrintTo(const Quiet& quiet, std::ostream* out) { *out << quiet.name; }

class Silence : public BridgeRun, public ::testing::WithParamInterface<std::tuple<Quiet, Ending>> {};

TEST_P(Silence, KeepsThePaceFeedsNothingWhileSilentAndStillEnds) {
  const auto& [quiet, ending] = GetParam();
  constexpr std::size_t kPasses = 300;
  std::vector<Report> reports;
  for (int i = 1; i <= quiet.goodReplies; ++i) {
    controller.Then(ControllerSim::Send(GoodReply(i)));
    reports.push_back(GoodReport(i));
  }
  EndAfter(console, ending, kPasses);

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(reports) + Ended(ending));
  EXPECT_EQ(driver.calls, RunCalls(reports));
  // A silent pass waits out its 10 ms for the reply, one that fed sleeps
  // them out: every pass lasts 10 ms all the same.
  ExpectPassSleeps(console.sleeps, kPasses);
  EXPECT_EQ(console.nowMicroseconds, 2000000 + static_cast<std::int64_t>(kPasses) * 10000);
  EXPECT_EQ(console.keyTests, static_cast<int>(kPasses));
  ExpectWire(kPasses);
}

INSTANTIATE_TEST_SUITE_P(Cases, Silence,
                         ::testing::Combine(::testing::Values(Quiet{"NeverAnswers", 0}, Quiet{"FallsSilent", 5}),
                                            ::testing::ValuesIn(kEndings)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// A controller that takes no bytes at all: the line fills up and the
// kernel refuses further writes. The port does not wait for room, so the
// cycle goes on at its pace and ESC still ends it.
TEST_F(BridgeRun, ControllerThatStopsReadingNeverHoldsUpTheCycle) {
  console.onSleep = nullptr;
  port.answerInWait = false;
  console.escOnKeyTest = static_cast<int>(kLineFillingPasses);
  // Should a write ever block, the alarm ends the test program rather than
  // leaving it hanging.
  alarm(20);

  Run();

  alarm(0);
  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls({}));
  ExpectPassSleeps(console.sleeps, kLineFillingPasses);
  EXPECT_EQ(console.keyTests, static_cast<int>(kLineFillingPasses));
  controller.Drain(std::chrono::milliseconds(100));
  EXPECT_LT(controller.Received().size(), Wire(kLineFillingPasses).size()) << "the line never filled up";
}

// When the line fills, the last frame it takes may be only a part of a
// frame. The link sends the rest of it before any other, so once the
// controller reads again every poll it gets is whole, and it answers them.
TEST_F(BridgeRun, ControllerThatReadsAgainGetsWholeFramesAndItsRepliesFed) {
  constexpr std::size_t kPasses = kLineFillingPasses + 10;
  port.answerInWait = false;
  console.onSleep = [this](int) {
    const std::size_t pass = console.sleeps.size() - 1;
    if (pass < kLineFillingPasses) return;
    if (pass == kLineFillingPasses) {
      // Takes the backlog, and answers every poll from the next pass on.
      controller.Drain(std::chrono::milliseconds(100));
      controller.AnswerEveryPollWith(ControllerSim::Send(GoodReply(9)));
      return;
    }
    controller.Step();
  };
  console.escOnKeyTest = static_cast<int>(kPasses);
  alarm(20);

  Run();

  alarm(0);
  controller.Drain(std::chrono::milliseconds(20));
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
  EXPECT_EQ(controller.PendingBytes(), 0u);
  // The delayed poll and the next one may be answered together, and that
  // read is rightly dropped; the others are fed.
  const std::size_t feeds = (driver.calls.size() - AttachCalls().size() - 1) / 5;
  EXPECT_GE(feeds, 5u);
  const std::vector<Report> reports(feeds, GoodReport(9));
  EXPECT_EQ(driver.calls, RunCalls(reports));
  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(reports) + kEsc + kTeardown);
  ExpectPassSleeps(console.sleeps, kPasses);
}

// The controller is pulled out after three replies and never comes back;
// the run goes on for many passes, waiting for the port, before it is
// ended. The passes keep their pace through the loss and the wait.
class Unplug : public BridgeRun, public ::testing::WithParamInterface<Ending> {};

TEST_P(Unplug, HoldsTheLastValuesWaitsForThePortAndStillEnds) {
  constexpr std::size_t kPasses = 100;
  for (int i = 1; i <= 3; ++i) controller.Then(ControllerSim::Send(GoodReply(i)));
  controller.Then(ControllerSim::HangUp());
  EndAfter(console, GetParam(), kPasses);

  EXPECT_EQ(Run(), RunOutcome::kStopped);

  ASSERT_TRUE(controller.HungUp());
  const std::vector<Report> reports = {GoodReport(1), GoodReport(2), GoodReport(3)};
  EXPECT_EQ(console.transcript,
            std::string(kAttached) + kReady + LogOf(reports) + kLost + EndedWhileWaiting(GetParam()));
  EXPECT_EQ(console.errors, LossCause("ppoll(POLLHUP)") + kAwaitedAdapter)
      << "the hang-up comes in the wait for a reply, which finds it first";
  EXPECT_EQ(driver.calls, RunCalls(reports));
  EXPECT_EQ(console.sleeps, Sleeps(kPasses));
  EXPECT_EQ(console.keyTests, static_cast<int>(kPasses));
  EXPECT_EQ(DescriptorsOnDeviceOf(controller.SlaveFd()), 1) << "the dead port is still held";
  // The controller saw the polls up to the one it hung up on.
  ExpectWire(4);
}

INSTANTIATE_TEST_SUITE_P(Endings, Unplug, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// What a hung-up pty does on Linux, and what the serial layer makes of it.
// Closing the master hangs the slave up: its device node goes away, every
// ioctl (FIONREAD and the line settings included) fails with EIO, a write
// fails with EIO, and a read returns 0 at once, as at end of file, with the
// line's poll saying POLLHUP. Bytes that were queued and not yet read are
// lost with it. The port calls each of those the device gone; the link
// goes down, silently and with the port closed, on the third pass.
TEST(HungUpPty, EveryCallFindsTheDeviceGoneAndTheLinkGoesDownSilently) {
  Pty pty;
  DeviceFolder folder;
  folder.Link("ttyACM0", pty.SlavePath());
  LinuxSerialPort port(folder.Path());
  ScriptedConsole console;
  SerialLink link(port, console);
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());
  ASSERT_TRUE(pty.WriteAndWait(ControllerSim::Reply(1, 2, 3, 4, 780)));
  ASSERT_EQ(port.QueuedCount(), 76u);

  pty.CloseMaster();

  const int slave = pty.SlaveFd();
  int queued = -1;
  errno = 0;
  EXPECT_EQ(ioctl(slave, FIONREAD, &queued), -1);
  EXPECT_EQ(errno, EIO);
  std::uint8_t buffer[256] = {};
  EXPECT_EQ(read(slave, buffer, sizeof buffer), 0);
  errno = 0;
  EXPECT_EQ(write(slave, ControllerSim::kPollFrame.data(), ControllerSim::kPollFrame.size()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(access(pty.SlavePath().c_str(), F_OK), -1);

  pollfd line = {slave, 0, 0};
  EXPECT_EQ(poll(&line, 1, 0), 1);
  EXPECT_TRUE(line.revents & POLLHUP);

  using CallResult = SerialPort::CallResult;
  EXPECT_EQ(port.QueuedCount(), 0u);
  EXPECT_EQ(port.LastCallResult(), CallResult::DeviceGone);
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(port.LastCallResult(), CallResult::DeviceGone);
  EXPECT_EQ(port.Write(ControllerSim::kPollFrame.data(), ControllerSim::kPollFrame.size()), 0u);
  EXPECT_EQ(port.LastCallResult(), CallResult::DeviceGone);
  EXPECT_FALSE(port.ReadSettings());
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_TRUE(link.IsUp()) << "before pass " << pass;
    EXPECT_EQ(DescriptorsOnDeviceOf(slave), 2) << "before pass " << pass;
    link.Send(ControllerSim::kPollFrame.data(), ControllerSim::kPollFrame.size());
    EXPECT_EQ(link.Receive(buffer, sizeof buffer, 76, 10000, console), 0u);
  }
  EXPECT_FALSE(link.IsUp()) << "three passes that find the device gone take the link down";
  EXPECT_EQ(DescriptorsOnDeviceOf(slave), 1) << "and give the port back";

  // Plugging in again is a new device: the old name is gone.
  LinuxSerialPort again(folder.Path());
  EXPECT_EQ(again.OpenExclusive("COM1"), SerialPort::OpenResult::NotFound);

  link.Close();
  EXPECT_EQ(console.transcript, kSerialConnected);
}

// The real Linux console with its real 10 ms sleep and its real stop signal,
// writing into a transcript instead of standard output. Its input is a
// pipe, so no key is watched; the settling sleep is not slept through. The
// wait still goes in 10 ms passes, as with a terminal, so that its passes
// can be set against the cycle's.
class TimedConsole : public LinuxConsole {
 public:
  explicit TimedConsole(int inputFd) : LinuxConsole(inputFd) {}
  bool KeyWatchNeedsPasses() override { return true; }
  void Write(const char* text, std::size_t length) override { transcript.append(text, length); }
  bool TryWrite(const char* text, std::size_t length) override {
    Write(text, length);
    return true;
  }
  void Sleep(int milliseconds) override {
    sleeps.push_back(milliseconds);
    if (onSleep) onSleep(milliseconds);
    if (milliseconds != 2000) LinuxConsole::Sleep(milliseconds);
  }
  // The end of a pass, noted with what is left of its 10 ms.
  void SleepUntil(std::int64_t microseconds) override {
    const std::int64_t left = microseconds - NowMicroseconds();
    const int milliseconds = left > 0 ? static_cast<int>(left / 1000) : 0;
    sleeps.push_back(milliseconds);
    if (onSleep) onSleep(milliseconds);
    LinuxConsole::SleepUntil(microseconds);
  }

  std::string transcript;
  std::vector<int> sleeps;
  std::function<void(int)> onSleep;
};

// CPU time this thread has used, in microseconds: the bridge's own work,
// not the simulator's thread.
long ThreadCpuMicroseconds() {
  rusage usage = {};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// A dead line must not make the cycle spin: the CPU time of a pass after
// the controller is pulled out, while the bridge waits for the port and
// tries it twice a second, stays within twice that of a pass of the cycle
// before. This is the one test that sleeps for real, as the pace is what
// it checks.
TEST(UnplugCpu, NoSpinWhileWaitingForTheLostPortAndAStopSignalStillEndsTheRun) {
  constexpr int kPhase = 80;  // passes answered before the hang-up, and run after it
  constexpr int kSkip = 10;   // passes left out at the edges of each phase
  // Per pass, so that a loaded machine's slow passes (seen at several
  // hundred microseconds beside a parallel test run) cannot fail the test,
  // while a spin, which would burn most of the 10 ms, still does.
  constexpr double kSlackMicroseconds = 2000;

  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyACM0", controller.SlavePath());
  LinuxSerialPort port(folder.Path());
  RecordingDriver driver;
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  std::vector<long> cpu;           // at each pass's sleep
  std::vector<bool> hungUp;        // whether the line was already dead then
  std::vector<std::size_t> calls;  // driver calls made by then
  int hangUpPass = 0;
  {
    TimedConsole console(input[0]);
    console.onSleep = [&](int milliseconds) {
      if (milliseconds == 2000) return;
      cpu.push_back(ThreadCpuMicroseconds());
      hungUp.push_back(controller.HungUp());
      calls.push_back(driver.calls.size());
      const int pass = static_cast<int>(cpu.size());
      if (hungUp.back() && hangUpPass == 0) hangUpPass = pass;
      if (hangUpPass != 0 && pass == hangUpPass + kPhase) std::raise(SIGTERM);
      // Bounded, should the hang-up never come.
      if (pass == 4 * kPhase) std::raise(SIGTERM);
    };
    for (int i = 0; i < kPhase; ++i) controller.Then(ControllerSim::Send(GoodReply(7)));
    controller.Then(ControllerSim::HangUp());
    controller.StartBackground(false);

    RunBridge(RunSettings{"COM1", 1, false}, BridgePlatform{console, port, driver});

    controller.StopBackground();
    ASSERT_NE(hangUpPass, 0) << "the controller never hung up";
    const int passes = hangUpPass + kPhase;
    ASSERT_EQ(static_cast<int>(cpu.size()), passes);

    // Fed on most passes before the hang-up (an answer late for its read
    // merges with the next and is rightly dropped), and never after it.
    const std::size_t feeds = (driver.calls.size() - AttachCalls().size() - 1) / 5;
    EXPECT_GE(feeds, static_cast<std::size_t>(kPhase / 2));
    const std::vector<Report> reports(feeds, GoodReport(7));
    EXPECT_EQ(driver.calls, RunCalls(reports));
    EXPECT_EQ(calls.back(), calls[static_cast<std::size_t>(hangUpPass - 1)]);
    EXPECT_EQ(console.transcript,
              std::string(kAttached) + kReady + LogOf(reports) + kLost + "Disconnected from joystick\n");
    ExpectPassSleeps(console.sleeps, static_cast<std::size_t>(passes));
    EXPECT_EQ(DescriptorsOnDeviceOf(controller.SlaveFd()), 1) << "the dead port is still held";
  }
  close(input[0]);
  close(input[1]);
  // Up to the poll it hung up on, or one more should both have come in one
  // read on a loaded machine.
  EXPECT_GE(controller.PollFrames(), static_cast<std::size_t>(kPhase + 1));
  EXPECT_EQ(controller.Received(), Wire(controller.PollFrames()));
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});

  const auto perPass = [&cpu](int from, int to) {
    return static_cast<double>(cpu[static_cast<std::size_t>(to - 1)] - cpu[static_cast<std::size_t>(from - 1)]) /
           (to - from);
  };
  const double before = perPass(kSkip, kPhase - kSkip);
  const double after = perPass(hangUpPass + kSkip, hangUpPass + kPhase - kSkip);
  EXPECT_LE(after, 2 * before + kSlackMicroseconds)
      << "CPU per pass: " << before << " us before the hang-up, " << after << " us after";
  RecordProperty("cpu_us_per_pass_before", std::to_string(before));
  RecordProperty("cpu_us_per_pass_after", std::to_string(after));
}

}  // namespace
}  // namespace stickbridge::testing
