// The runs beside the cycle: the bare loop, the system-call floor, the pty
// handover probe, and the CPU comparison in alternating rounds.

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "bench/runs.h"
#include "serial/linux/serial_port.h"
#include "tests/support/pty.h"

namespace stickbridge::bench {

using testing::Bytes;
using testing::ControllerSim;
using testing::DeviceFolder;
using testing::Pty;

Bytes SequencedReply(std::uint32_t sequence) {
  return ControllerSim::Reply(static_cast<std::int16_t>(sequence % 1000), static_cast<std::int16_t>(sequence / 1000), 0,
                              0, 0);
}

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
  std::uint64_t passStart = MonotonicNs();
  for (int pass = 0; pass < passes; ++pass, passStart += kPassNs) SleepOutPass(passStart);
  window.End();
  TakePace(result, window, passes);
  result.newPerPass = static_cast<double>(window.newCallsSeen) / passes;
  result.mallocPerPass = static_cast<double>(window.counts.mallocs) / passes;
  result.calls.sleeps = static_cast<double>(window.counts.clockSleeps) / passes;
  result.callsExact = window.counts.clockSleeps == static_cast<std::uint64_t>(passes);
  return result;
}

namespace {

// The port's calls of one exchange, as the link makes them: the wait for
// bytes and a read of what is queued, until a reply's worth has come or a
// pass's time from the poll is up. Returns the count read.
std::size_t ReceiveOnFloor(LinuxSerialPort& port, std::uint8_t (&buffer)[256]) {
  const std::uint64_t deadline = MonotonicNs() + kPassNs;
  std::size_t count = 0;
  for (;;) {
    const std::uint64_t now = MonotonicNs();
    port.AwaitBytes(now < deadline ? static_cast<int>((deadline - now) / 1000) : 0);
    const std::size_t queued = port.QueuedCount();
    if (queued != 0) {
      const long got = port.Read(buffer + count, std::min(queued, sizeof buffer - count));
      count += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (count >= ControllerSim::kReplySize || MonotonicNs() >= deadline) return count;
  }
}

}  // namespace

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
  LinuxSerialPort port(folder.Path());
  if (port.OpenExclusive("COM1") != SerialPort::OpenResult::Opened || !port.ReadSettings() ||
      !port.ApplyLineSettings()) {
    result.violations.push_back("the floor loop could not open its port");
    return result;
  }
  controller.StartAdapter(NativeModel().timing);
  const Bytes& pollFrame = ControllerSim::kPollFrame;
  std::uint8_t buffer[256];
  std::size_t whole = 0;
  Window window;
  window.Begin();
  std::uint64_t began = MonotonicNs();
  for (int pass = 0; pass < passes; ++pass, began += kPassNs) {
    // What came after the last pass: nothing, on time.
    if (port.QueuedCount() != 0) port.Read(buffer, sizeof buffer);
    port.Write(pollFrame.data(), pollFrame.size());
    if (ReceiveOnFloor(port, buffer) == ControllerSim::kReplySize) ++whole;
    // The console's key test: a poll that does not wait, and a read only
    // when a key is waiting (nobody types on this terminal).
    pollfd key = {keyboard.SlaveFd(), POLLIN, 0};
    unsigned char keys[64];
    if (poll(&key, 1, 0) == 1 && (key.revents & POLLIN) != 0 && read(keyboard.SlaveFd(), keys, sizeof keys) > 0) {
    }
    SleepOutPass(began);
  }
  window.End();
  controller.StopBackground();
  TakePace(result, window, passes);
  result.fed = whole;
  return result;
}

Handover ProbeHandover(int tries, double passPeriodMs) {
  Handover result;
  std::vector<double>& delays = result.delaysMs;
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
    SleepOutPass(started);
  }
  result.medianMs = Percentile(delays, 0.5);
  result.p99Ms = Percentile(delays, 0.99);
  result.maxMs = delays.empty() ? NAN : *std::max_element(delays.begin(), delays.end());
  for (const double delay : delays) result.slowerThanAPass += delay > passPeriodMs ? 1 : 0;
  return result;
}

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
          const RunResult cycle = RunCycle(NativeModel(), result.passesEach);
          result.cycleUs += cycle.cpuPerPassUs / rounds;
          result.violations.insert(result.violations.end(), cycle.violations.begin(), cycle.violations.end());
        }
      }
    }
  }
  return result;
}

}  // namespace stickbridge::bench
