// stickbridge_bench: the real poll cycle (RunBridge over PosixSerialPort on a
// pty) against the controller simulator, measured beside a bare loop that
// only sleeps as long as one pass does. See README.md beside it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/call_count.h"
#include "bridge/bridge_run.h"
#include "bridge/linux/console.h"
#include "feeder/linux/uinput_driver.h"
#include "serial/linux/serial_port.h"
#include "tests/support/controller_sim.h"
#include "tests/support/pty.h"

#ifndef STICKBRIDGE_BINARY
#define STICKBRIDGE_BINARY ""
#endif
#ifndef STICKBRIDGE_RSS_PROBE
#define STICKBRIDGE_RSS_PROBE ""
#endif

// Every global allocation function is replaced so that any allocation the
// cycle makes is seen, whichever form of new it uses. They count on the
// thread that is being measured only (see call_count.h); malloc is counted
// there as well, so a plain new shows up in both figures.
namespace {
thread_local std::uint64_t newCalls = 0;

void* Allocate(std::size_t size) {
  if (CallCountActive()) ++newCalls;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (CallCountActive()) ++newCalls;
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace {

using stickbridge::testing::Bytes;
using stickbridge::testing::ControllerSim;
using stickbridge::testing::DeviceFolder;
using stickbridge::testing::Pty;

constexpr int kPassMilliseconds = 10;
// The 2000 ms settle before the first poll is outside every figure; a short
// one keeps each run from costing two extra seconds.
constexpr int kSettleMilliseconds = 100;
constexpr std::size_t kReplySize = ControllerSim::kReplySize;

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double ThreadCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// VmHWM of this process in KiB, read without allocating.
long PeakResidentKib() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* line = std::strstr(text, "VmHWM:");
  return line == nullptr ? -1 : std::strtol(line + 6, nullptr, 10);
}

// What is measured between the first pass's sleep and the last pass's key
// test: whole passes only, with the run's set-up and teardown left out.
struct Window {
  bool started = false;
  bool ended = false;
  std::uint64_t startNs = 0, endNs = 0;
  double startCpu = 0, endCpu = 0;
  long startPeakKib = 0, endPeakKib = 0;
  std::uint64_t newCallsSeen = 0;
  CallCounts counts = {};

  void Begin() {
    started = true;
    startPeakKib = PeakResidentKib();
    startCpu = ThreadCpuSeconds();
    newCalls = 0;
    startNs = MonotonicNs();
    CallCountBegin();
  }
  void End() {
    CallCountEnd();
    endNs = MonotonicNs();
    endCpu = ThreadCpuSeconds();
    newCallsSeen = newCalls;
    counts = *CallCountsOfThisThread();
    endPeakKib = PeakResidentKib();
    ended = true;
  }
  double WallSeconds() const { return static_cast<double>(endNs - startNs) / 1e9; }
  double CpuSeconds() const { return endCpu - startCpu; }
};

// The real terminal console, with its real ESC test and its real 10 ms
// sleep, made to press ESC on the last pass and to write each line with
// one write() to /dev/null, as the real one does to standard output.
class BenchConsole : public stickbridge::PosixConsole {
 public:
  BenchConsole(int keyFd, int outputFd, int passes, Window& window)
      : PosixConsole(keyFd), outputFd_(outputFd), passes_(passes), window_(window) {
    passStartNs.assign(static_cast<std::size_t>(passes) + 2, 0);
  }

  void Write(const char* text, std::size_t length) override {
    // A line lost on /dev/null changes no figure.
    (void)!write(outputFd_, text, length);
  }
  bool TryWrite(const char* text, std::size_t length) override {
    Write(text, length);
    return true;
  }

  bool EscPressed() override {
    const bool pressed = PosixConsole::EscPressed();
    if (++keyTests_ < passes_) return pressed;
    if (!window_.ended) window_.End();
    return true;
  }

  void Sleep(int milliseconds) override {
    if (milliseconds != kPassMilliseconds) {
      PosixConsole::Sleep(kSettleMilliseconds);
      return;
    }
    if (!window_.started) window_.Begin();
    PosixConsole::Sleep(milliseconds);
    ++pass_;
    if (static_cast<std::size_t>(pass_) < passStartNs.size())
      passStartNs[static_cast<std::size_t>(pass_)] = MonotonicNs();
  }

  // The pass under way, counting from 1.
  int Pass() const { return pass_; }
  // When each pass began (its poll is written right after), from pass 2 on.
  std::vector<std::uint64_t> passStartNs;

 private:
  const int outputFd_;
  const int passes_;
  Window& window_;
  int keyTests_ = 0;
  int pass_ = 1;
};

// The kernel below the real UinputDriver: the device calls succeed and each
// report's one write is counted instead of made.
class CountingKernel : public stickbridge::UinputKernel {
 public:
  bool UinputAccessible() override { return true; }
  std::string KernelRelease() override { return "bench"; }
  bool CreateDevice(const stickbridge::JoystickDescription&) override { return true; }
  bool WriteEvents(const input_event*, std::size_t count) override {
    if (CallCountActive()) {
      ++writes;
      if (count != 6) ++oddBatches;
    }
    return true;
  }
  void DestroyDevice() override {}
  const stickbridge::SystemError& LastError() const override { return error_; }

  std::uint64_t writes = 0;
  std::uint64_t oddBatches = 0;

 private:
  stickbridge::SystemError error_;
};

struct Report {
  std::uint32_t sequence;
  std::uint32_t pass;
  std::uint64_t ns;
  bool inWindow;
};

// The real UinputDriver over the counting kernel, with each report written
// down when it is complete: at SetBtn, the last call of a report.
class BenchDriver : public stickbridge::JoystickDriver {
 public:
  BenchDriver(const BenchConsole& console, std::size_t capacity)
      : console_(console),
        kernel_(new CountingKernel),
        inner_(std::unique_ptr<stickbridge::UinputKernel>(kernel_), "stickbridge-bench-" + std::to_string(getpid())) {
    reports.reserve(capacity);
  }

  bool Enabled() override { return inner_.Enabled(); }
  std::string Vendor() override { return inner_.Vendor(); }
  std::string Product() override { return inner_.Product(); }
  std::string Version() override { return inner_.Version(); }
  int QueryStatus(int deviceId) override { return inner_.QueryStatus(deviceId); }
  bool Acquire(int deviceId) override { return inner_.Acquire(deviceId); }
  void Reset(int deviceId) override { inner_.Reset(deviceId); }
  void SetAxis(int deviceId, stickbridge::Axis axis, std::int32_t value) override {
    inner_.SetAxis(deviceId, axis, value);
    if (axis == stickbridge::Axis::X) x_ = value;
    if (axis == stickbridge::Axis::Y) y_ = value;
  }
  void SetButton(int deviceId, unsigned button, bool pressed) override {
    inner_.SetButton(deviceId, button, pressed);
    const std::uint64_t now = MonotonicNs();
    // The reply's sequence number rides in X and Y (see SequencedReply).
    const long sequence = (x_ - 1000) + 1000 * (y_ - 1000);
    if (reports.size() < reports.capacity()) {
      reports.push_back({static_cast<std::uint32_t>(sequence), static_cast<std::uint32_t>(console_.Pass()), now,
                         CallCountActive() != 0});
    } else {
      ++overflow;
    }
  }
  void Relinquish(int deviceId) override { inner_.Relinquish(deviceId); }
  const stickbridge::SystemError& LastError() const override { return inner_.LastError(); }

  const CountingKernel& Kernel() const { return *kernel_; }
  std::vector<Report> reports;
  std::uint64_t overflow = 0;

 private:
  const BenchConsole& console_;
  CountingKernel* kernel_;  // owned by inner_
  stickbridge::UinputDriver inner_;
  long x_ = 0, y_ = 0;
};

Bytes SequencedReply(std::uint32_t sequence) {
  return ControllerSim::Reply(static_cast<std::int16_t>(sequence % 1000), static_cast<std::int16_t>(sequence / 1000), 0,
                              0, 0);
}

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

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(fraction * values.size())) - 1);
  return values[fraction <= 0 ? 0 : index];
}

struct PerPass {
  double serialWrites = 0, queuedQueries = 0, serialReads = 0, keyTests = 0, sleeps = 0;
  double consoleWrites = 0, joystickWrites = 0, other = 0;
};

// Microseconds per pass spent inside each call, and the sleep's overshoot
// past its 10 ms.
struct TimePerPass {
  double serialWrite = 0, queuedQuery = 0, serialRead = 0, keyTest = 0, logWrite = 0, sleepOvershoot = 0;
};

struct RunResult {
  std::string name;
  int passes = 0;        // passes in the run
  int windowPasses = 0;  // whole passes measured
  double rate = 0;       // passes per second
  double periodMs = 0;
  double cpuPerPassUs = 0;
  double newPerPass = 0, mallocPerPass = 0;
  PerPass calls;
  TimePerPass spent;
  bool callsExact = false;
  std::string callsNote;
  std::size_t fed = 0, fedInWindow = 0;
  int firstFedPass = 0;
  double fedShareAfterFirst = 0, fedShareAll = 0;
  std::size_t staleReports = 0;
  double latencyMedianMs = NAN, latencyP99Ms = NAN, latencyMaxMs = NAN;
  // From the start of pass k (when poll k goes out) to the simulator's write
  // of reply k, and how many replies were written only after pass k+1 had
  // begun, too late to be read whole in it.
  double answerMedianMs = NAN, answerP99Ms = NAN, answerMaxMs = NAN;
  std::size_t lateAnswers = 0;
  std::uint64_t queuedAnswers[4] = {};
  long cycleRssGrowthKib = 0;
  std::vector<std::string> violations;
};

// One pass's sleep, made with the same call as the console's.
void SleepOnePass() {
  timespec remaining = {0, kPassMilliseconds * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// The pace and CPU figures of a window over this many whole passes.
void TakePace(RunResult& result, const Window& window, int measured) {
  result.windowPasses = measured;
  result.rate = measured / window.WallSeconds();
  result.periodMs = 1000.0 / result.rate;
  result.cpuPerPassUs = window.CpuSeconds() / measured * 1e6;
}

RunResult RunBareLoop(int passes) {
  RunResult result;
  result.name = "bare loop";
  result.passes = passes;
  Window window;
  window.Begin();
  for (int pass = 0; pass < passes; ++pass) SleepOnePass();
  window.End();
  TakePace(result, window, passes);
  result.newPerPass = static_cast<double>(window.newCallsSeen) / passes;
  result.mallocPerPass = static_cast<double>(window.counts.mallocs) / passes;
  result.calls.sleeps = static_cast<double>(window.counts.sleeps) / passes;
  result.spent.sleepOvershoot = (window.counts.sleepNs / 1e3 - passes * kPassMilliseconds * 1e3) / passes;
  result.callsExact = window.counts.sleeps == static_cast<std::uint64_t>(passes);
  return result;
}

// The system calls of one pass and nothing else: the same write, queued
// count, read, key test and sleep through the same PosixSerialPort, against
// the same simulator, without RunBridge, the link, the decoding or the
// feeder. What the cycle spends beyond this is the program's own code.
RunResult RunCallFloor(int passes) {
  RunResult result;
  result.name = "system-call floor";
  result.passes = passes;
  ControllerSim controller;
  for (std::uint32_t sequence = 1; sequence <= static_cast<std::uint32_t>(passes) + 16; ++sequence)
    controller.Then(ControllerSim::Send(SequencedReply(sequence)));
  DeviceFolder folder;
  folder.Link("ttyACM0", controller.SlavePath());
  Pty keyboard;
  stickbridge::PosixSerialPort port(folder.Path());
  if (port.OpenExclusive("COM1") != stickbridge::SerialPort::OpenResult::Opened || !port.ReadSettings() ||
      !port.ApplyLineSettings()) {
    result.violations.push_back("the floor loop could not open its port");
    return result;
  }
  controller.StartBackground(false);
  const Bytes& poll = ControllerSim::kPollFrame;
  std::uint8_t buffer[256];
  std::size_t whole = 0;
  Window window;
  window.Begin();
  for (int pass = 0; pass < passes; ++pass) {
    port.Write(poll.data(), poll.size());
    const std::size_t queued = port.QueuedCount();
    if (queued != 0 && port.Read(buffer, queued < sizeof buffer ? queued : sizeof buffer) == 76) ++whole;
    unsigned char keys[64];
    if (read(keyboard.SlaveFd(), keys, sizeof keys) > 0) {
      // Nobody types on this terminal.
    }
    SleepOnePass();
  }
  window.End();
  controller.StopBackground();
  TakePace(result, window, passes);
  result.fed = whole;
  return result;
}

// How long the kernel takes to hand bytes written on a pty's master to its
// slave's input queue, where a queued-count query sees them. The pty (like a
// USB serial driver) passes them on from a kernel worker thread, so on a
// busy machine this can exceed a pass. Returns the milliseconds of each try.
std::vector<double> ProbeHandover(int tries) {
  std::vector<double> delays;
  delays.reserve(static_cast<std::size_t>(tries));
  Pty pty;
  termios line;
  tcgetattr(pty.SlaveFd(), &line);
  cfmakeraw(&line);
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  tcsetattr(pty.SlaveFd(), TCSANOW, &line);
  const Bytes reply = SequencedReply(1);
  for (int attempt = 0; attempt < tries; ++attempt) {
    const std::uint64_t started = MonotonicNs();
    if (!pty.Write(reply.data(), reply.size())) break;
    // Spins rather than sleeps, so the figure is the kernel's, not a timer's.
    while (pty.SlaveQueued() < reply.size() && MonotonicNs() - started < 1000000000u) {
    }
    delays.push_back(static_cast<double>(MonotonicNs() - started) / 1e6);
    std::uint8_t discard[256];
    while (read(pty.SlaveFd(), discard, sizeof discard) > 0) {
    }
    SleepOnePass();
  }
  return delays;
}

RunResult RunCycle(const char* name, int passes, bool paced, bool logging) {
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
  stickbridge::PosixSerialPort port(folder.Path());
  BenchConsole console(keyboard.SlaveFd(), sink, passes, window);
  BenchDriver driver(console, static_cast<std::size_t>(passes) + 16);

  controller.StartBackground(paced);
  stickbridge::RunBridge("COM1", 1, !logging, {console, port, driver});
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
  const CallCounts& counts = window.counts;
  int serialFd = -1;
  for (int fd = 0; fd < kCountedFds; ++fd)
    if (counts.queuedQueries[fd] != 0) serialFd = fd;
  const int keyFd = keyboard.SlaveFd();
  std::uint64_t other = counts.highFdCalls;
  for (int fd = 0; fd < kCountedFds; ++fd) {
    other += counts.otherIoctls[fd];
    if (fd != serialFd) other += counts.queuedQueries[fd];
    if (fd != serialFd && fd != sink) other += counts.writes[fd];
    if (fd != serialFd && fd != keyFd) other += counts.reads[fd];
  }
  for (const Report& report : driver.reports) result.fedInWindow += report.inWindow ? 1 : 0;
  const auto at = [](const std::uint64_t* table, int fd) { return fd >= 0 ? table[fd] : 0; };
  const std::uint64_t p = static_cast<std::uint64_t>(measured);
  const double per = static_cast<double>(measured);
  result.calls.serialWrites = at(counts.writes, serialFd) / per;
  result.calls.queuedQueries = at(counts.queuedQueries, serialFd) / per;
  result.calls.serialReads = at(counts.reads, serialFd) / per;
  result.calls.keyTests = at(counts.reads, keyFd) / per;
  result.calls.sleeps = counts.sleeps / per;
  result.calls.consoleWrites = at(counts.writes, sink) / per;
  result.calls.joystickWrites = driver.Kernel().writes / per;
  result.calls.other = other / per;
  const auto microseconds = [&](const std::uint64_t* table, int fd) { return at(table, fd) / 1e3 / per; };
  result.spent.serialWrite = microseconds(counts.writeNs, serialFd);
  result.spent.queuedQuery = microseconds(counts.ioctlNs, serialFd);
  result.spent.serialRead = microseconds(counts.readNs, serialFd);
  result.spent.keyTest = microseconds(counts.readNs, keyFd);
  result.spent.logWrite = microseconds(counts.writeNs, sink);
  result.spent.sleepOvershoot = (counts.sleepNs / 1e3 - per * kPassMilliseconds * 1e3) / per;
  const std::uint64_t expectedLines = logging ? result.fedInWindow : 0;
  result.callsExact = at(counts.writes, serialFd) == p && at(counts.queuedQueries, serialFd) == p &&
                      at(counts.reads, serialFd) <= p && at(counts.reads, keyFd) == p && counts.sleeps == p &&
                      at(counts.writes, sink) == expectedLines && driver.Kernel().writes == result.fedInWindow &&
                      driver.Kernel().oddBatches == 0 && other == 0;
  if (!result.callsExact) {
    char note[256];
    std::snprintf(note, sizeof note,
                  "serial fd %d: %" PRIu64 " writes, %" PRIu64 " queued queries, %" PRIu64 " reads; %" PRIu64
                  " key tests, %" PRIu64 " sleeps, %" PRIu64 " log writes, %" PRIu64 " joystick writes, %" PRIu64
                  " other, over %d passes",
                  serialFd, at(counts.writes, serialFd), at(counts.queuedQueries, serialFd), at(counts.reads, serialFd),
                  at(counts.reads, keyFd), counts.sleeps, at(counts.writes, sink), driver.Kernel().writes, other,
                  measured);
    result.callsNote = note;
  }

  for (int i = 0; i < 4; ++i) result.queuedAnswers[i] = counts.queuedAnswers[i];
  std::vector<double> answers;
  for (std::size_t k = 2; k + 1 < console.passStartNs.size() && k <= static_cast<std::size_t>(passes - 1); ++k) {
    const std::uint64_t written = clock.writtenNs[k];
    if (written == 0 || console.passStartNs[k] == 0) continue;
    answers.push_back((static_cast<double>(written) - static_cast<double>(console.passStartNs[k])) / 1e6);
    if (console.passStartNs[k + 1] != 0 && written > console.passStartNs[k + 1]) ++result.lateAnswers;
  }
  result.answerMedianMs = Percentile(answers, 0.5);
  result.answerP99Ms = Percentile(answers, 0.99);
  result.answerMaxMs = answers.empty() ? NAN : *std::max_element(answers.begin(), answers.end());
  result.fed = driver.reports.size();
  std::vector<double> latencies;
  for (const Report& report : driver.reports) {
    if (report.pass != report.sequence + 1) ++result.staleReports;
    if (report.sequence < clock.writtenNs.size() && clock.writtenNs[report.sequence] != 0 &&
        report.ns >= clock.writtenNs[report.sequence])
      latencies.push_back(static_cast<double>(report.ns - clock.writtenNs[report.sequence]) / 1e6);
  }
  if (!driver.reports.empty()) {
    result.firstFedPass = static_cast<int>(driver.reports.front().pass);
    result.fedShareAfterFirst = static_cast<double>(result.fed) / (passes - result.firstFedPass + 1);
  }
  result.fedShareAll = static_cast<double>(result.fed) / passes;
  result.latencyMedianMs = Percentile(latencies, 0.5);
  result.latencyP99Ms = Percentile(latencies, 0.99);
  result.latencyMaxMs = latencies.empty() ? NAN : *std::max_element(latencies.begin(), latencies.end());
  return result;
}

// CPU per pass of the bare loop, the system-call floor and the cycle with
// logging off, in short alternating rounds: the machine's drift over a
// minute (other jobs, clock frequency) then falls on all three alike, which
// separate long runs cannot promise.
struct CpuRounds {
  int rounds = 0, passesEach = 0;
  double bareUs = 0, floorUs = 0, cycleUs = 0;
  std::vector<std::string> violations;
};

CpuRounds CompareCpuInRounds(int passes, int rounds) {
  CpuRounds result;
  result.rounds = rounds;
  result.passesEach = std::max(10, passes / rounds);
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with a different one, so no figure always comes first.
    for (int step = 0; step < 3; ++step) {
      switch ((round + step) % 3) {
        case 0:
          result.bareUs += RunBareLoop(result.passesEach).cpuPerPassUs / rounds;
          break;
        case 1:
          result.floorUs += RunCallFloor(result.passesEach).cpuPerPassUs / rounds;
          break;
        default: {
          const RunResult cycle = RunCycle("CPU round", result.passesEach, false, false);
          result.cycleUs += cycle.cpuPerPassUs / rounds;
          result.violations.insert(result.violations.end(), cycle.violations.begin(), cycle.violations.end());
        }
      }
    }
  }
  return result;
}

struct BinaryResult {
  bool ran = false;
  long maxrssKib = -1;
  int exitCode = -1;
  std::string stoppedAt;
  std::string error;
};

std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t count;
  while ((count = read(fd, chunk, sizeof chunk)) > 0 || (count < 0 && errno == EINTR))
    if (count > 0) text.append(chunk, static_cast<std::size_t>(count));
  return text;
}

// The real Linux binary, answered through a pipe (port 1, device 1, logging
// off), run under the small probe so that wait4 reports its own peak.
BinaryResult MeasureBinary(const std::string& binary, const std::string& probe) {
  BinaryResult result;
  if (binary.empty() || probe.empty() || access(binary.c_str(), X_OK) != 0 || access(probe.c_str(), X_OK) != 0) {
    result.error = "binary or probe not found";
    return result;
  }
  int input[2], output[2], report[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    result.error = "pipe failed";
    return result;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(report[1], STDERR_FILENO);
    execl(probe.c_str(), probe.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  close(report[1]);
  const char answers[] = "1\n1\n1\n";
  if (write(input[1], answers, sizeof answers - 1) < 0) result.error = "could not answer";
  close(input[1]);
  const std::string transcript = ReadAll(output[0]);
  const std::string probeText = ReadAll(report[0]);
  close(output[0]);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.ran = true;
  std::sscanf(probeText.c_str(), "maxrss_kib %ld\nexit %d", &result.maxrssKib, &result.exitCode);
  for (const char* line : {"Running...", "Couldn't connect to COM port", "Couldn't connect to vJoy"}) {
    if (transcript.find(line) != std::string::npos) {
      result.stoppedAt = line;
      break;
    }
  }
  if (transcript.find("vJoy driver not enabled") != std::string::npos)
    result.stoppedAt = "vJoy driver not enabled (no /dev/uinput)";
  return result;
}

std::string Number(double value, int decimals) {
  if (std::isnan(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void PrintRow(const char* figure, const std::string& value, const std::string& limit, const std::string& ratio) {
  std::printf("%-44s %14s %14s %9s\n", figure, value.c_str(), limit.c_str(), ratio.c_str());
}

std::string Ratio(double value, double limit) { return limit > 0 ? Number(value / limit, 3) : "-"; }

std::string JsonCycle(const RunResult& run, const RunResult& bare) {
  std::string json = "{";
  json += "\"passes\":" + std::to_string(run.passes);
  json += ",\"passes_per_second\":" + Number(run.rate, 3);
  json += ",\"pace_ratio\":" + Number(run.rate / bare.rate, 4);
  json += ",\"pass_period_ms\":" + Number(run.periodMs, 4);
  json += ",\"fed\":" + std::to_string(run.fed);
  json += ",\"first_fed_pass\":" + std::to_string(run.firstFedPass);
  json += ",\"fed_share_after_first\":" + Number(run.fedShareAfterFirst, 5);
  json += ",\"fed_share_all\":" + Number(run.fedShareAll, 5);
  json += ",\"stale_reports\":" + std::to_string(run.staleReports);
  json += ",\"cpu_us_per_pass\":" + Number(run.cpuPerPassUs, 3);
  json += ",\"cpu_ratio\":" + Number(bare.cpuPerPassUs > 0 ? run.cpuPerPassUs / bare.cpuPerPassUs : NAN, 3);
  json += ",\"new_per_pass\":" + Number(run.newPerPass, 4);
  json += ",\"malloc_per_pass\":" + Number(run.mallocPerPass, 4);
  json += ",\"syscalls_per_pass\":{\"serial_write\":" + Number(run.calls.serialWrites, 4) +
          ",\"queued_count\":" + Number(run.calls.queuedQueries, 4) +
          ",\"serial_read\":" + Number(run.calls.serialReads, 4) + ",\"key_test\":" + Number(run.calls.keyTests, 4) +
          ",\"sleep\":" + Number(run.calls.sleeps, 4) + ",\"log_write\":" + Number(run.calls.consoleWrites, 4) +
          ",\"joystick_write\":" + Number(run.calls.joystickWrites, 4) + ",\"other\":" + Number(run.calls.other, 4) +
          "}";
  json += ",\"syscalls_exact\":" + std::string(run.callsExact ? "true" : "false");
  json += ",\"latency_ms\":{\"median\":" + Number(run.latencyMedianMs, 4) + ",\"p99\":" + Number(run.latencyP99Ms, 4) +
          ",\"max\":" + Number(run.latencyMaxMs, 4) + "}";
  json += ",\"us_per_pass_inside\":{\"serial_write\":" + Number(run.spent.serialWrite, 2) +
          ",\"queued_count\":" + Number(run.spent.queuedQuery, 2) +
          ",\"serial_read\":" + Number(run.spent.serialRead, 2) + ",\"key_test\":" + Number(run.spent.keyTest, 2) +
          ",\"log_write\":" + Number(run.spent.logWrite, 2) +
          ",\"sleep_overshoot\":" + Number(run.spent.sleepOvershoot, 2) + "}";
  json += ",\"queued_answers\":{\"none\":" + std::to_string(run.queuedAnswers[0]) +
          ",\"part\":" + std::to_string(run.queuedAnswers[1]) +
          ",\"one_reply\":" + std::to_string(run.queuedAnswers[2]) +
          ",\"more\":" + std::to_string(run.queuedAnswers[3]) + "}";
  json += ",\"answer_ms\":{\"median\":" + Number(run.answerMedianMs, 4) + ",\"p99\":" + Number(run.answerP99Ms, 4) +
          ",\"max\":" + Number(run.answerMaxMs, 4) + ",\"late\":" + std::to_string(run.lateAnswers) + "}";
  json += ",\"cycle_rss_growth_kib\":" + std::to_string(run.cycleRssGrowthKib);
  json += ",\"violations\":" + std::to_string(run.violations.size());
  json += "}";
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 2000;
  if (argc > 1) passes = std::atoi(argv[1]);
  if (passes < 10) {
    std::fprintf(stderr, "usage: %s [passes]   (at least 10; default 2000)\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("stickbridge_bench: %d passes per run, %d ms per pass\n", passes, kPassMilliseconds);

  std::printf("running: bare loop\n");
  const RunResult bare = RunBareLoop(passes);
  std::printf("running: system-call floor\n");
  const RunResult floor = RunCallFloor(passes);
  std::printf("running: pty handover probe\n");
  const std::vector<double> handover = ProbeHandover(passes);
  const double handoverP99 = Percentile(handover, 0.99);
  const double handoverMax = handover.empty() ? NAN : *std::max_element(handover.begin(), handover.end());
  std::size_t handoverLate = 0;
  for (const double delay : handover) handoverLate += delay > bare.periodMs ? 1 : 0;
  std::printf("running: ideal controller, logging off\n");
  const RunResult idealOff = RunCycle("ideal, logging off", passes, false, false);
  std::printf("running: ideal controller, logging on\n");
  const RunResult idealOn = RunCycle("ideal, logging on", passes, false, true);
  std::printf("running: paced 115200 baud in 64-byte pieces, logging off\n");
  const RunResult paced = RunCycle("paced, logging off", passes, true, false);
  constexpr int kCpuRounds = 10;
  std::printf("running: bare loop, system-call floor and cycle in %d alternating rounds\n", kCpuRounds);
  const CpuRounds cpu = CompareCpuInRounds(passes, kCpuRounds);
  rusage self;
  getrusage(RUSAGE_SELF, &self);
  const long benchMaxrssKib = self.ru_maxrss;
  std::printf("running: the stickbridge binary under the rss probe\n");
  const BinaryResult binary = MeasureBinary(STICKBRIDGE_BINARY, STICKBRIDGE_RSS_PROBE);

  bool healthy = true;
  for (const RunResult* run : {&floor, &idealOff, &idealOn, &paced}) {
    for (const std::string& violation : run->violations) {
      std::printf("violation (%s): %s\n", run->name.c_str(), violation.c_str());
      healthy = false;
    }
    if (run != &floor && run->calls.serialWrites == 0) {
      std::printf("error (%s): no serial write was counted; the call seam is not in effect\n", run->name.c_str());
      healthy = false;
    }
  }
  for (const std::string& violation : cpu.violations) {
    std::printf("violation (CPU rounds): %s\n", violation.c_str());
    healthy = false;
  }

  std::printf("\n%-44s %14s %14s %9s\n", "figure", "value", "limit (bare)", "ratio");
  PrintRow("passes per second, bare loop", Number(bare.rate, 2), Number(bare.rate, 2), "1.000");
  for (const RunResult* run : {&idealOff, &idealOn, &paced})
    PrintRow(("passes per second, " + run->name).c_str(), Number(run->rate, 2), Number(bare.rate, 2),
             Ratio(run->rate, bare.rate));
  PrintRow("pass period ms, ideal, logging off", Number(idealOff.periodMs, 3), Number(bare.periodMs, 3),
           Ratio(idealOff.periodMs, bare.periodMs));
  for (const RunResult* run : {&idealOff, &idealOn, &paced}) {
    PrintRow(("fed share after first fed, " + run->name).c_str(), Number(run->fedShareAfterFirst * 100, 2) + " %",
             "100.00 %", Number(run->fedShareAfterFirst, 4));
  }
  PrintRow("fed share of all passes, paced", Number(paced.fedShareAll * 100, 2) + " %", "-", "-");
  for (const RunResult* run : {&idealOff, &idealOn, &paced}) {
    const std::uint64_t* q = run->queuedAnswers;
    PrintRow(
        ("queued 0/part/76/more, " + run->name).c_str(),
        std::to_string(q[0]) + "/" + std::to_string(q[1]) + "/" + std::to_string(q[2]) + "/" + std::to_string(q[3]),
        "0/0/all/0", "-");
    PrintRow(("answer ms median/p99/max (late), " + run->name).c_str(),
             Number(run->answerMedianMs, 2) + "/" + Number(run->answerP99Ms, 2) + "/" + Number(run->answerMaxMs, 2) +
                 " (" + std::to_string(run->lateAnswers) + ")",
             "-", "-");
  }
  PrintRow("pty handover ms median/p99/max",
           Number(Percentile(handover, 0.5), 2) + "/" + Number(handoverP99, 2) + "/" + Number(handoverMax, 2),
           Number(bare.periodMs, 2), Ratio(handoverP99, bare.periodMs));
  PrintRow("pty handovers slower than one pass",
           std::to_string(handoverLate) + " of " + std::to_string(handover.size()), "0", "-");
  PrintRow("CPU us per pass, bare loop", Number(bare.cpuPerPassUs, 2), Number(bare.cpuPerPassUs, 2), "1.000");
  PrintRow("CPU us per pass, system-call floor", Number(floor.cpuPerPassUs, 2), Number(bare.cpuPerPassUs, 2),
           Ratio(floor.cpuPerPassUs, bare.cpuPerPassUs));
  for (const RunResult* run : {&idealOff, &idealOn}) {
    PrintRow(("CPU us per pass, " + run->name).c_str(), Number(run->cpuPerPassUs, 2), Number(bare.cpuPerPassUs, 2),
             Ratio(run->cpuPerPassUs, bare.cpuPerPassUs));
    PrintRow("  beside the system-call floor", Number(run->cpuPerPassUs, 2), Number(floor.cpuPerPassUs, 2),
             Ratio(run->cpuPerPassUs, floor.cpuPerPassUs));
  }
  const std::string roundsLabel =
      "in " + std::to_string(cpu.rounds) + " alternating rounds of " + std::to_string(cpu.passesEach) + " passes:";
  PrintRow(("CPU us per pass " + roundsLabel).c_str(), "", "", "");
  PrintRow("  bare loop", Number(cpu.bareUs, 2), Number(cpu.bareUs, 2), "1.000");
  PrintRow("  system-call floor", Number(cpu.floorUs, 2), Number(cpu.bareUs, 2), Ratio(cpu.floorUs, cpu.bareUs));
  PrintRow("  cycle, ideal, logging off", Number(cpu.cycleUs, 2), Number(cpu.bareUs, 2),
           Ratio(cpu.cycleUs, cpu.bareUs));
  PrintRow("    beside the system-call floor", Number(cpu.cycleUs, 2), Number(cpu.floorUs, 2),
           Ratio(cpu.cycleUs, cpu.floorUs));
  for (const RunResult* run : {&idealOff, &idealOn, &paced}) {
    PrintRow(("operator new per pass, " + run->name).c_str(), Number(run->newPerPass, 3), "0", "-");
    PrintRow(("malloc per pass, " + run->name).c_str(), Number(run->mallocPerPass, 3), "0", "-");
  }
  const PerPass& c = idealOn.calls;
  PrintRow("syscalls per pass (ideal, logging on):", "", "", "");
  PrintRow("  write, serial port", Number(c.serialWrites, 3), "1", "-");
  PrintRow("  ioctl FIONREAD, serial port", Number(c.queuedQueries, 3), "1", "-");
  PrintRow("  read, serial port", Number(c.serialReads, 3), "<= 1", "-");
  PrintRow("  read, key test", Number(c.keyTests, 3), "1", "-");
  PrintRow("  nanosleep", Number(c.sleeps, 3), Number(bare.calls.sleeps, 0), "-");
  PrintRow("  write, log line (per fed report)", Number(c.consoleWrites, 3),
           Number(static_cast<double>(idealOn.fedInWindow) / idealOn.windowPasses, 3), "-");
  PrintRow("  uinput write (per fed report)", Number(c.joystickWrites, 3),
           Number(static_cast<double>(idealOn.fedInWindow) / idealOn.windowPasses, 3), "-");
  PrintRow("  anything else seen", Number(c.other, 3), "0", "-");
  PrintRow("syscalls per pass, ideal off: serial w/q/r",
           Number(idealOff.calls.serialWrites, 3) + "/" + Number(idealOff.calls.queuedQueries, 3) + "/" +
               Number(idealOff.calls.serialReads, 3),
           "1/1/<=1", "-");
  PrintRow("syscalls per pass, paced: serial w/q/r",
           Number(paced.calls.serialWrites, 3) + "/" + Number(paced.calls.queuedQueries, 3) + "/" +
               Number(paced.calls.serialReads, 3),
           "1/1/<=1", "-");
  for (const RunResult* run : {&idealOff, &idealOn, &paced}) {
    PrintRow(("latency ms median/p99/max, " + run->name).c_str(),
             Number(run->latencyMedianMs, 2) + "/" + Number(run->latencyP99Ms, 2) + "/" + Number(run->latencyMaxMs, 2),
             Number(idealOff.periodMs + 1.0, 2), Ratio(run->latencyP99Ms, idealOff.periodMs + 1.0));
  }
  for (const RunResult* run : {&idealOff, &idealOn}) {
    const TimePerPass& t = run->spent;
    PrintRow(("us per pass inside write/FIONREAD/read, " + run->name).c_str(),
             Number(t.serialWrite, 1) + "/" + Number(t.queuedQuery, 1) + "/" + Number(t.serialRead, 1), "-", "-");
    PrintRow(("us per pass inside key test/log write, " + run->name).c_str(),
             Number(t.keyTest, 1) + "/" + Number(t.logWrite, 1), "-", "-");
    PrintRow(("sleep overshoot us per pass, " + run->name).c_str(), Number(t.sleepOvershoot, 1),
             Number(bare.spent.sleepOvershoot, 1), Ratio(t.sleepOvershoot, bare.spent.sleepOvershoot));
  }
  PrintRow("peak RSS KiB, this benchmark", std::to_string(benchMaxrssKib), "4096", Ratio(benchMaxrssKib, 4096));
  PrintRow("RSS growth KiB in the cycle, first/later runs",
           std::to_string(idealOff.cycleRssGrowthKib) + "/" +
               std::to_string(std::max(idealOn.cycleRssGrowthKib, paced.cycleRssGrowthKib)),
           "0", "-");
  PrintRow("peak RSS KiB, stickbridge binary", std::to_string(binary.maxrssKib), "4096",
           Ratio(static_cast<double>(binary.maxrssKib), 4096));
  std::printf("  (the binary ran until: %s)\n", binary.stoppedAt.empty()
                                                    ? (binary.error.empty() ? "?" : binary.error.c_str())
                                                    : binary.stoppedAt.c_str());

  struct Verdict {
    const char* target;
    bool met;
    std::string detail;
  };
  const double cpuRatio = cpu.bareUs > 0 ? cpu.cycleUs / cpu.bareUs : NAN;
  const bool noAllocations = idealOff.newPerPass == 0 && idealOff.mallocPerPass == 0 && idealOn.newPerPass == 0 &&
                             idealOn.mallocPerPass == 0 && paced.newPerPass == 0 && paced.mallocPerPass == 0;
  const bool exactCalls = idealOff.callsExact && idealOn.callsExact && paced.callsExact;
  const double latencyLimit = idealOff.periodMs + 1.0;
  const Verdict verdicts[] = {
      {"pace >= 0.97 of the bare loop's", idealOff.rate / bare.rate >= 0.97,
       Number(idealOff.rate / bare.rate, 4) + " (logging on " + Number(idealOn.rate / bare.rate, 4) + ")"},
      {">= 99.9% of passes after the first fed, ideal controller", idealOff.fedShareAfterFirst >= 0.999,
       Number(idealOff.fedShareAfterFirst * 100, 3) + " % (logging on " + Number(idealOn.fedShareAfterFirst * 100, 3) +
           " %; pty handovers slower than a pass: " + std::to_string(handoverLate) + " of " +
           std::to_string(handover.size()) + ")"},
      {"CPU per pass <= 1.5 x the bare loop's, logging off", cpuRatio <= 1.5,
       Number(cpu.cycleUs, 2) + " us vs " + Number(cpu.bareUs, 2) + " us = " + Number(cpuRatio, 2) +
           " x (the same system calls alone: " + Number(cpu.floorUs / cpu.bareUs, 2) + " x; alternating rounds)"},
      {"zero heap allocations per pass", noAllocations,
       "new " + Number(idealOff.newPerPass + idealOn.newPerPass + paced.newPerPass, 4) + ", malloc " +
           Number(idealOff.mallocPerPass + idealOn.mallocPerPass + paced.mallocPerPass, 4)},
      {"exactly the expected system calls per pass", exactCalls,
       exactCalls ? "write 1, FIONREAD 1, read <= 1, key test 1, sleep 1, uinput write 1 per report"
                  : idealOff.callsNote + idealOn.callsNote + paced.callsNote},
      {"99th-percentile latency <= one pass period + 1 ms", idealOff.latencyP99Ms <= latencyLimit,
       Number(idealOff.latencyP99Ms, 3) + " ms vs " + Number(latencyLimit, 3) + " ms"},
      {"peak resident memory < 4 MiB, Linux binary", binary.maxrssKib > 0 && binary.maxrssKib < 4096,
       std::to_string(binary.maxrssKib) + " KiB"},
  };
  std::printf("\n");
  std::string verdictJson = "[";
  for (const Verdict& verdict : verdicts) {
    std::printf("%s  %s: %s\n", verdict.met ? "PASS" : "MISS", verdict.target, verdict.detail.c_str());
    if (verdictJson.size() > 1) verdictJson += ",";
    verdictJson +=
        "{\"target\":\"" + std::string(verdict.target) + "\",\"met\":" + (verdict.met ? "true" : "false") + "}";
  }
  verdictJson += "]";

  std::string json = "{\"passes\":" + std::to_string(passes);
  json += ",\"bare\":{\"passes_per_second\":" + Number(bare.rate, 3) +
          ",\"pass_period_ms\":" + Number(bare.periodMs, 4) + ",\"cpu_us_per_pass\":" + Number(bare.cpuPerPassUs, 3) +
          ",\"sleeps_per_pass\":" + Number(bare.calls.sleeps, 4) +
          ",\"sleep_overshoot_us\":" + Number(bare.spent.sleepOvershoot, 2) + "}";
  json += ",\"floor\":{\"cpu_us_per_pass\":" + Number(floor.cpuPerPassUs, 3) +
          ",\"passes_per_second\":" + Number(floor.rate, 3) + "}";
  json += ",\"cpu_rounds\":{\"rounds\":" + std::to_string(cpu.rounds) +
          ",\"passes_each\":" + std::to_string(cpu.passesEach) + ",\"bare_us_per_pass\":" + Number(cpu.bareUs, 3) +
          ",\"floor_us_per_pass\":" + Number(cpu.floorUs, 3) + ",\"cycle_us_per_pass\":" + Number(cpu.cycleUs, 3) +
          ",\"cycle_ratio\":" + Number(cpuRatio, 3) + "}";
  json += ",\"pty_handover_ms\":{\"median\":" + Number(Percentile(handover, 0.5), 4) +
          ",\"p99\":" + Number(handoverP99, 4) + ",\"max\":" + Number(handoverMax, 4) +
          ",\"slower_than_a_pass\":" + std::to_string(handoverLate) + "}";
  json += ",\"ideal_logging_off\":" + JsonCycle(idealOff, bare);
  json += ",\"ideal_logging_on\":" + JsonCycle(idealOn, bare);
  json += ",\"paced_logging_off\":" + JsonCycle(paced, bare);
  json += ",\"bench_maxrss_kib\":" + std::to_string(benchMaxrssKib);
  json += ",\"binary\":{\"maxrss_kib\":" + std::to_string(binary.maxrssKib) + ",\"ran_until\":\"" + binary.stoppedAt +
          "\",\"exit\":" + std::to_string(binary.exitCode) + "}";
  json += ",\"verdicts\":" + verdictJson;
  json += ",\"healthy\":" + std::string(healthy ? "true" : "false") + "}";
  std::printf("\n%s\n", json.c_str());
  return healthy ? 0 : 1;
}
