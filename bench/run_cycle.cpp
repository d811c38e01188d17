// The real poll cycle against the simulator: pace, CPU, allocations, system
// calls per pass, the share of replies fed, and the latency from each reply
// to its report.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>

#include "bench/runs.h"
#include "bench/seams.h"
#include "bridge/bridge_run.h"
#include "bridge/run_trace.h"
#include "bridge/trace_file.h"
#include "serial/linux/serial_port.h"
#include "tests/support/pty.h"

namespace stickbridge::bench {

using testing::AdapterModel;
using testing::ControllerSim;
using testing::DeviceFolder;
using testing::Pty;

BusyLoad::BusyLoad(unsigned boundSeconds) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < processors; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(boundSeconds);
      for (volatile unsigned long spin = 0;; spin = spin + 1) {
      }
    }
    if (child > 0) children_.push_back(child);
  }
}

BusyLoad::~BusyLoad() {
  for (const int child : children_) kill(child, SIGKILL);
  for (const int child : children_) waitpid(child, nullptr, 0);
}

const CycleModel& NativeModel() {
  static const CycleModel model = {"native 0.5 ms", "native_500us",
                                   AdapterModel::Native(std::chrono::microseconds(500)), 0.999};
  return model;
}

double CycleModel::ExchangeMs() const {
  const double lineMs =
      timing.onTheLine
          ? std::chrono::duration<double, std::milli>(AdapterModel::kByteTime * (ControllerSim::kFrameSize + 76))
                .count()
          : 0.0;
  return lineMs + std::chrono::duration<double, std::milli>(timing.turnaround + timing.latency).count();
}

namespace {

// When the simulator's thread wrote the last byte of each answer, by
// sequence number (answer k answers poll k). Its writes go out in order, so
// the answers' sizes tell where each ends. Filled from the write seam on
// that thread, read after it is joined.
struct ReplyClock {
  std::vector<std::size_t> sizes;        // of answer k at k - 1
  std::vector<std::uint64_t> writtenNs;  // of answer k at k
  std::size_t answer = 0, filled = 0;
};
ReplyClock* replyClock = nullptr;

void OnReplyBytes(const void*, std::size_t count, std::uint64_t startedNs) {
  ReplyClock& clock = *replyClock;
  while (count > 0 && clock.answer < clock.sizes.size()) {
    const std::size_t taken = std::min(count, clock.sizes[clock.answer] - clock.filled);
    count -= taken;
    clock.filled += taken;
    if (clock.filled < clock.sizes[clock.answer]) continue;
    clock.writtenNs[++clock.answer] = startedNs;
    clock.filled = 0;
  }
}

// The descriptors whose calls a pass is expected to make.
struct PassFds {
  int serial, key, sink;
};

// Calls per pass, and whether they were exactly a pass's: at most one
// FIONREAD at its start (none after a pass out of step, which lets the line
// go quiet instead); the poll's write; each wait, a ppoll followed by a
// FIONREAD (at least one, for the reply); a read after each FIONREAD that
// found bytes; the key poll; the sleep. Calls on other descriptors or other
// requests are "other".
void CountCalls(RunResult& result, const CallCounts& counts, const PassFds& fds, const CountingKernel& kernel,
                int measured) {
  const int serialFd = fds.serial, keyFd = fds.key, sink = fds.sink;
  std::uint64_t other = counts.highFdCalls;
  for (int fd = 0; fd < kCountedFds; ++fd) {
    other += counts.otherIoctls[fd];
    if (fd != serialFd) other += counts.queuedQueries[fd] + counts.ppolls[fd];
    if (fd != serialFd && fd != sink) other += counts.writes[fd];
    if (fd != serialFd && fd != keyFd) other += counts.reads[fd];
    if (fd != keyFd) other += counts.polls[fd];
  }
  const auto at = [](const std::uint64_t* table, int fd) { return fd >= 0 ? table[fd] : 0; };
  const std::uint64_t p = static_cast<std::uint64_t>(measured);
  const std::uint64_t writes = at(counts.writes, serialFd), queries = at(counts.queuedQueries, serialFd),
                      waits = at(counts.ppolls, serialFd), reads = at(counts.reads, serialFd);
  const std::uint64_t keyPolls = at(counts.polls, keyFd), keyReads = at(counts.reads, keyFd),
                      logWrites = at(counts.writes, sink);
  const double per = static_cast<double>(measured);
  PerPass& calls = result.calls;
  calls = {writes / per,
           queries / per,
           waits / per,
           reads / per,
           keyReads / per,
           keyPolls / per,
           counts.clockSleeps / per,
           counts.sleeps / per,
           logWrites / per,
           kernel.writes / per,
           other / per,
           0};
  calls.all = calls.serialWrites + calls.queuedQueries + calls.waits + calls.serialReads + calls.keyTests +
              calls.keyPolls + calls.sleeps + calls.shortSleeps + calls.consoleWrites + calls.joystickWrites +
              calls.other;
  const std::uint64_t foundBytes = counts.queuedAnswers[1] + counts.queuedAnswers[2] + counts.queuedAnswers[3];
  const std::uint64_t expectedLines = result.model->logging ? result.fedInWindow : 0;
  // Nobody types on the key test's terminal, so it is polled and never read.
  result.callsExact = writes == p && queries >= waits && queries <= p + waits && waits >= p && reads == foundBytes &&
                      keyPolls == p && keyReads == 0 && counts.clockSleeps == p && counts.sleeps == 0 &&
                      logWrites == expectedLines && kernel.writes == result.fedInWindow && kernel.oddBatches == 0 &&
                      other == 0;
  if (!result.callsExact) {
    char note[320];
    std::snprintf(note, sizeof note,
                  "%s: serial fd %d: %" PRIu64 " writes, %" PRIu64 " FIONREADs, %" PRIu64 " ppolls, %" PRIu64
                  " reads (%" PRIu64 " FIONREADs found bytes); %" PRIu64 " key polls, %" PRIu64 " key reads, %" PRIu64
                  " clock_nanosleeps, %" PRIu64 " nanosleeps, %" PRIu64 " log writes, %" PRIu64
                  " joystick writes, %" PRIu64 " other, over %d passes; ",
                  result.name.c_str(), serialFd, writes, queries, waits, reads, foundBytes, keyPolls, keyReads,
                  counts.clockSleeps, counts.sleeps, logWrites, kernel.writes, other, measured);
    result.callsNote = note;
  }
}

// Which replies were fed, how late in passes, and from each reply's last
// byte to its report.
void MatchReports(RunResult& result, const std::vector<FedReport>& reports, const ReplyClock& clock, int passes) {
  result.fed = reports.size();
  std::vector<double> latencies;
  for (const FedReport& report : reports) {
    if (report.pass > report.sequence) ++result.fedLate;
    if (report.sequence < clock.writtenNs.size() && clock.writtenNs[report.sequence] != 0 &&
        report.ns >= clock.writtenNs[report.sequence])
      latencies.push_back(static_cast<double>(report.ns - clock.writtenNs[report.sequence]) / 1e6);
  }
  if (!reports.empty()) {
    result.firstFedPass = static_cast<int>(reports.front().pass);
    result.fedShare = static_cast<double>(result.fed) / (passes - result.firstFedPass + 1);
  }
  result.latencyP50Ms = Percentile(latencies, 0.5);
  result.latencyP95Ms = Percentile(latencies, 0.95);
  result.latencyP99Ms = Percentile(latencies, 0.99);
  std::uint64_t longestNs = 0;
  for (std::size_t i = 1; i < reports.size(); ++i) longestNs = std::max(longestNs, reports[i].ns - reports[i - 1].ns);
  if (reports.size() > 1) result.longestGapMs = static_cast<double>(longestNs) / 1e6;
}

// What each fault cost: the replies not fed among the ten from it on, for
// every fault from the first fed pass on that has ten passes after it.
void CostFaults(RunResult& result, const std::vector<FedReport>& reports, int passes) {
  if (result.model->fault == Fault::kNone) return;
  constexpr int kSpan = 10;
  std::vector<bool> fed(static_cast<std::size_t>(passes) + 1, false);
  for (const FedReport& report : reports)
    if (report.sequence <= static_cast<std::uint32_t>(passes)) fed[report.sequence] = true;
  std::vector<double> costs;
  for (int fault = kFaultEvery; fault + kSpan <= passes; fault += kFaultEvery) {
    if (fault < result.firstFedPass) continue;
    int lost = 0;
    for (int sequence = fault; sequence < fault + kSpan; ++sequence) lost += fed[sequence] ? 0 : 1;
    costs.push_back(lost);
  }
  result.faults = costs.size();
  if (costs.empty()) return;
  result.worstFaultCost = *std::max_element(costs.begin(), costs.end());
  result.meanFaultCost = std::accumulate(costs.begin(), costs.end(), 0.0) / static_cast<double>(costs.size());
}

// Poll k is answered with reply k, or with its fault every kFaultEvery; a
// few spare ones cover any slack. Returns each answer's size.
std::vector<std::size_t> Script(ControllerSim& controller, Fault fault, std::size_t answers) {
  std::vector<std::size_t> sizes;
  for (std::uint32_t sequence = 1; sequence <= answers; ++sequence) {
    testing::Bytes reply = SequencedReply(sequence);
    const bool faulty = fault != Fault::kNone && sequence % kFaultEvery == 0;
    if (faulty && fault == Fault::kLong) reply.push_back(0x00);
    if (faulty && fault == Fault::kShort) reply.resize(40);
    sizes.push_back(reply.size());
    controller.Then(faulty && fault == Fault::kLate
                        ? ControllerSim::SendLate(std::move(reply), std::chrono::milliseconds(15))
                        : ControllerSim::Send(std::move(reply)));
  }
  return sizes;
}

// The trace of a traced model's run, in a file of its own that is gone
// once the run is; none for the others.
std::unique_ptr<RunTrace> BenchTrace(const CycleModel& model, const std::string& path) {
  if (!model.traced) return nullptr;
  SystemError cause;
  std::unique_ptr<TraceFile> file = OpenTraceFile(path, cause);
  unlink(path.c_str());
  if (file == nullptr) return nullptr;
  return std::make_unique<RunTrace>(std::move(file));
}

}  // namespace

RunResult RunCycle(const CycleModel& model, int passes) {
  RunResult result;
  result.name = model.name;
  result.model = &model;
  result.passes = passes;

  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyACM0", controller.SlavePath());
  // The key test reads a terminal of its own, as the real console does.
  Pty keyboard;
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);

  ReplyClock clock;
  clock.sizes = Script(controller, model.fault, static_cast<std::size_t>(passes) + 16);
  clock.writtenNs.assign(clock.sizes.size() + 1, 0);
  replyClock = &clock;
  WatchWrites(controller.MasterFd(), OnReplyBytes);

  Window window;
  LinuxSerialPort port(folder.Path());
  BenchConsole console(keyboard.SlaveFd(), sink, passes, window);
  BenchDriver driver(console, static_cast<std::size_t>(passes) + 16);

  const std::unique_ptr<RunTrace> trace =
      BenchTrace(model, "/tmp/stickbridge-bench-" + std::to_string(getpid()) + ".trace");

  controller.StartAdapter(model.timing);
  RunBridge(RunSettings{"COM1", 1, !model.logging}, {console, port, driver}, {nullptr, trace.get()});
  controller.StopBackground();
  const bool traceWritten = !model.traced || (trace != nullptr && !trace->Finish().IsSet());
  WatchWrites(-1, nullptr);
  replyClock = nullptr;
  close(sink);

  result.violations = controller.Violations();
  if (!traceWritten) result.violations.push_back("the trace could not be written whole");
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
  CountCalls(result, window.counts, {serialFd, keyboard.SlaveFd(), sink}, driver.Kernel(), measured);
  MatchReports(result, driver.reports, clock, passes);
  CostFaults(result, driver.reports, passes);
  return result;
}

}  // namespace stickbridge::bench
