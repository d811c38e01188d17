#pragma once

// The benchmark's runs and what each one found.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "tests/support/controller_sim.h"

namespace stickbridge::bench {

// keyTests counts reads of the key test's terminal, which the console makes
// only when input is waiting; keyPolls the polls that ask whether it is.
struct PerPass {
  double serialWrites = 0, queuedQueries = 0, serialReads = 0, keyTests = 0, keyPolls = 0, sleeps = 0;
  double consoleWrites = 0, joystickWrites = 0, other = 0;
};

// Microseconds per pass spent inside each call, and the sleep's overshoot
// past its 10 ms.
struct TimePerPass {
  double serialWrite = 0, queuedQuery = 0, serialRead = 0, keyTest = 0, keyPoll = 0, logWrite = 0, sleepOvershoot = 0;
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
  // Steps of the waits for a reply still arriving: each is one short sleep
  // and one more queued-count query in its pass, counted apart.
  double waitStepsPerPass = 0;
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

// A loop that only sleeps as long as one pass does.
RunResult RunBareLoop(int passes);

// The system calls of one pass and nothing else: the same write, queued
// count, read, key test and sleep through the same PosixSerialPort, against
// the same simulator, without RunBridge, the link, the decoding or the
// feeder. What the cycle spends beyond this is the program's own code.
RunResult RunCallFloor(int passes);

// The real poll cycle: RunBridge over PosixSerialPort on a pty, against the
// simulator, either answering at once or paced at 115200 baud.
RunResult RunCycle(const char* name, int passes, bool paced, bool logging);
// The same against a controller behind a modelled USB serial adapter (see
// testing::AdapterModel), logging off: replies in 62-byte packets, the last
// one after the adapter's latency timer, so passes may wait for it.
RunResult RunAdapterCycle(const char* name, int passes, testing::AdapterModel::Timing timing);

// How long the kernel takes to hand bytes written on a pty's master to its
// slave's input queue, where a queued-count query sees them. The pty (like a
// USB serial driver) passes them on from a kernel worker thread, so on a
// busy machine this can exceed a pass. Holds the milliseconds of each try.
struct Handover {
  std::vector<double> delaysMs;
  double medianMs = NAN, p99Ms = NAN, maxMs = NAN;
  std::size_t slowerThanAPass = 0;  // than the bare loop's pass period
};
Handover ProbeHandover(int tries, double passPeriodMs);

// CPU per pass of the bare loop, the system-call floor and the cycle with
// logging off, in short alternating rounds: the machine's drift over a
// minute (other jobs, clock frequency) then falls on all three alike, which
// separate long runs cannot promise.
struct CpuRounds {
  int rounds = 0, passesEach = 0;
  double bareUs = 0, floorUs = 0, cycleUs = 0;
  std::vector<std::string> violations;
};
CpuRounds CompareCpuInRounds(int passes, int rounds);

struct BinaryResult {
  bool ran = false;
  long maxrssKib = -1;
  int exitCode = -1;
  std::string stoppedAt;
  std::string error;
};

// The real Linux binary, answered through a pipe (port 1, device 1, logging
// off), run under the small probe so that wait4 reports its own peak.
BinaryResult MeasureBinary(const std::string& binary, const std::string& probe);

// Shared by the runs: reply k carries k in its stick values, so that each
// report can be matched to the reply it came from.
testing::Bytes SequencedReply(std::uint32_t sequence);
// The pace and CPU figures of a window over this many whole passes.
void TakePace(RunResult& result, const Window& window, int measured);

}  // namespace stickbridge::bench
