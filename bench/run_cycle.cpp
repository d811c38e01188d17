// The real poll cycle against the simulator: pace, CPU, allocations, system
// calls per pass, and the latency from each reply to its report.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "bench/runs.h"
#include "bench/seams.h"
#include "bridge/bridge_run.h"
#include "serial/linux/serial_port.h"
#include "tests/support/pty.h"

namespace stickbridge::bench {
namespace {

using testing::ControllerSim;
using testing::DeviceFolder;
using testing::Pty;

constexpr std::size_t kReplySize = ControllerSim::kReplySize;

// When the simulator's thread wrote the last byte of each reply, by sequence
// number. Filled from the write seam on that thread, read after it is joined.
struct ReplyClock {
  std::vector<std::uint64_t> writtenNs;
  std::uint8_t reply[kReplySize] = {};
  std::size_t filled = 0;
};
ReplyClock* replyClock = nullptr;

void OnReplyBytes(const void* bytes, std::size_t count, std::uint64_t startedNs) {
  ReplyClock& clock = *replyClock;
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    clock.reply[clock.filled++] = data[i];
    if (clock.filled < kReplySize) continue;
    clock.filled = 0;
    const auto word = [&clock](std::size_t offset) {
      return static_cast<std::int16_t>(clock.reply[offset] | clock.reply[offset + 1] << 8);
    };
    const long sequence = word(43) + 1000L * word(39);
    if (sequence >= 0 && static_cast<std::size_t>(sequence) < clock.writtenNs.size())
      clock.writtenNs[static_cast<std::size_t>(sequence)] = startedNs;
  }
}

// The descriptors whose calls a pass is expected to make.
struct PassFds {
  int serial, key, sink;
};

// Calls per pass, time inside them, and whether they were exactly the
// expected ones; calls on other descriptors or other requests are "other".
void CountCalls(RunResult& result, const CallCounts& counts, const PassFds& fds, const CountingKernel& kernel,
                bool logging, int measured) {
  const int serialFd = fds.serial, keyFd = fds.key, sink = fds.sink;
  std::uint64_t other = counts.highFdCalls;
  for (int fd = 0; fd < kCountedFds; ++fd) {
    other += counts.otherIoctls[fd];
    if (fd != serialFd) other += counts.queuedQueries[fd];
    if (fd != serialFd && fd != sink) other += counts.writes[fd];
    if (fd != serialFd && fd != keyFd) other += counts.reads[fd];
    if (fd != keyFd) other += counts.polls[fd];
  }
  const auto at = [](const std::uint64_t* table, int fd) { return fd >= 0 ? table[fd] : 0; };
  const std::uint64_t p = static_cast<std::uint64_t>(measured);
  const double per = static_cast<double>(measured);
  result.calls.serialWrites = at(counts.writes, serialFd) / per;
  result.calls.queuedQueries = at(counts.queuedQueries, serialFd) / per;
  result.calls.serialReads = at(counts.reads, serialFd) / per;
  result.calls.keyTests = at(counts.reads, keyFd) / per;
  result.calls.keyPolls = at(counts.polls, keyFd) / per;
  result.calls.sleeps = counts.sleeps / per;
  result.calls.consoleWrites = at(counts.writes, sink) / per;
  result.calls.joystickWrites = kernel.writes / per;
  result.calls.other = other / per;
  const auto microseconds = [&](const std::uint64_t* table, int fd) { return at(table, fd) / 1e3 / per; };
  result.spent.serialWrite = microseconds(counts.writeNs, serialFd);
  result.spent.queuedQuery = microseconds(counts.ioctlNs, serialFd);
  result.spent.serialRead = microseconds(counts.readNs, serialFd);
  result.spent.keyTest = microseconds(counts.readNs, keyFd);
  result.spent.keyPoll = microseconds(counts.pollNs, keyFd);
  result.spent.logWrite = microseconds(counts.writeNs, sink);
  result.spent.sleepOvershoot = (counts.sleepNs / 1e3 - per * kPassMilliseconds * 1e3) / per;
  const std::uint64_t expectedLines = logging ? result.fedInWindow : 0;
  // Nobody types on the key test's terminal, so it is polled and never read.
  // A pass that waits for a reply still arriving sleeps briefly and asks the
  // queue again, once for each step of its wait.
  const std::uint64_t queries = at(counts.queuedQueries, serialFd);
  const std::uint64_t waitSteps = counts.sleeps > p ? counts.sleeps - p : 0;
  result.waitStepsPerPass = static_cast<double>(waitSteps) / per;
  const bool waitCallsExact = counts.sleeps >= p && queries == p + waitSteps;
  result.callsExact = at(counts.writes, serialFd) == p && waitCallsExact && at(counts.reads, serialFd) <= p &&
                      at(counts.polls, keyFd) == p && at(counts.reads, keyFd) == 0 &&
                      at(counts.writes, sink) == expectedLines && kernel.writes == result.fedInWindow &&
                      kernel.oddBatches == 0 && other == 0;
  if (!result.callsExact) {
    char note[256];
    std::snprintf(note, sizeof note,
                  "%s: serial fd %d: %" PRIu64 " writes, %" PRIu64 " queued queries, %" PRIu64 " reads; %" PRIu64
                  " key polls, %" PRIu64 " key reads, %" PRIu64 " sleeps, %" PRIu64 " log writes, %" PRIu64
                  " joystick writes, %" PRIu64 " other, over %d passes; ",
                  result.name.c_str(), serialFd, at(counts.writes, serialFd), queries, at(counts.reads, serialFd),
                  at(counts.polls, keyFd), at(counts.reads, keyFd), counts.sleeps, at(counts.writes, sink),
                  kernel.writes, other, measured);
    result.callsNote = note;
  }
}

// From the start of each pass to the simulator's write of its reply.
void TimeAnswers(RunResult& result, const std::vector<std::uint64_t>& passStartNs, const ReplyClock& clock,
                 int passes) {
  std::vector<double> answers;
  for (std::size_t k = 2; k + 1 < passStartNs.size() && k <= static_cast<std::size_t>(passes - 1); ++k) {
    const std::uint64_t written = clock.writtenNs[k];
    if (written == 0 || passStartNs[k] == 0) continue;
    answers.push_back((static_cast<double>(written) - static_cast<double>(passStartNs[k])) / 1e6);
    if (passStartNs[k + 1] != 0 && written > passStartNs[k + 1]) ++result.lateAnswers;
  }
  result.answerMedianMs = Percentile(answers, 0.5);
  result.answerP99Ms = Percentile(answers, 0.99);
  result.answerMaxMs = answers.empty() ? NAN : *std::max_element(answers.begin(), answers.end());
}

// Which passes were fed, and from each reply's write to its report.
void MatchReports(RunResult& result, const std::vector<FedReport>& reports, const ReplyClock& clock, int passes) {
  result.fed = reports.size();
  std::vector<double> latencies;
  for (const FedReport& report : reports) {
    if (report.pass != report.sequence + 1) ++result.staleReports;
    if (report.sequence < clock.writtenNs.size() && clock.writtenNs[report.sequence] != 0 &&
        report.ns >= clock.writtenNs[report.sequence])
      latencies.push_back(static_cast<double>(report.ns - clock.writtenNs[report.sequence]) / 1e6);
  }
  if (!reports.empty()) {
    result.firstFedPass = static_cast<int>(reports.front().pass);
    result.fedShareAfterFirst = static_cast<double>(result.fed) / (passes - result.firstFedPass + 1);
  }
  result.fedShareAll = static_cast<double>(result.fed) / passes;
  result.latencyMedianMs = Percentile(latencies, 0.5);
  result.latencyP99Ms = Percentile(latencies, 0.99);
  result.latencyMaxMs = latencies.empty() ? NAN : *std::max_element(latencies.begin(), latencies.end());
}

// The cycle against the simulator, answering as start sets it going.
RunResult RunCycleAgainst(const char* name, int passes, bool logging,
                          const std::function<void(ControllerSim&)>& start) {
  RunResult result;
  result.name = name;
  result.passes = passes;

  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyACM0", controller.SlavePath());
  // The key test reads a terminal of its own, as the real console does.
  Pty keyboard;
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);

  // Poll k is answered with reply k; a few spare ones cover any slack.
  const std::size_t replies = static_cast<std::size_t>(passes) + 16;
  for (std::uint32_t sequence = 1; sequence <= replies; ++sequence)
    controller.Then(ControllerSim::Send(SequencedReply(sequence)));
  ReplyClock clock;
  clock.writtenNs.assign(replies + 1, 0);
  replyClock = &clock;
  WatchWrites(controller.MasterFd(), OnReplyBytes);

  Window window;
  PosixSerialPort port(folder.Path());
  BenchConsole console(keyboard.SlaveFd(), sink, passes, window);
  BenchDriver driver(console, static_cast<std::size_t>(passes) + 16);

  start(controller);
  RunBridge("COM1", 1, !logging, {console, port, driver});
  controller.StopBackground();
  WatchWrites(-1, nullptr);
  replyClock = nullptr;
  close(sink);

  result.violations = controller.Violations();
  if (!window.ended) {
    result.violations.push_back("the poll cycle did not run to its last pass");
    return result;
  }
  if (driver.overflow != 0) result.violations.push_back("more reports than passes");

  const int measured = passes - 1;
  TakePace(result, window, measured);
  result.newPerPass = static_cast<double>(window.newCallsSeen) / measured;
  result.mallocPerPass = static_cast<double>(window.counts.mallocs) / measured;
  result.cycleRssGrowthKib = window.endPeakKib - window.startPeakKib;

  // The serial descriptor is the one the cycle asks for its queued count.
  int serialFd = -1;
  for (int fd = 0; fd < kCountedFds; ++fd)
    if (window.counts.queuedQueries[fd] != 0) serialFd = fd;
  for (const FedReport& report : driver.reports) result.fedInWindow += report.inWindow ? 1 : 0;
  CountCalls(result, window.counts, {serialFd, keyboard.SlaveFd(), sink}, driver.Kernel(), logging, measured);

  for (int i = 0; i < 4; ++i) result.queuedAnswers[i] = window.counts.queuedAnswers[i];
  TimeAnswers(result, console.passStartNs, clock, passes);
  MatchReports(result, driver.reports, clock, passes);
  return result;
}

}  // namespace

RunResult RunCycle(const char* name, int passes, bool paced, bool logging) {
  return RunCycleAgainst(name, passes, logging,
                         [paced](ControllerSim& controller) { controller.StartBackground(paced); });
}

RunResult RunAdapterCycle(const char* name, int passes, testing::AdapterModel::Timing timing) {
  return RunCycleAgainst(name, passes, false, [timing](ControllerSim& controller) { controller.StartAdapter(timing); });
}

}  // namespace stickbridge::bench
