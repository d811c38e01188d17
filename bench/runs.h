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
// waits are the serial port's ppolls for arriving bytes; sleeps the pass's
// clock_nanosleep, shortSleeps any nanosleep.
struct PerPass {
  double serialWrites = 0, queuedQueries = 0, waits = 0, serialReads = 0, keyTests = 0, keyPolls = 0, sleeps = 0;
  double shortSleeps = 0, consoleWrites = 0, joystickWrites = 0, other = 0, all = 0;
};

// A controller's fault in a cycle run: one answer in every kFaultEvery is a
// whole reply 15 ms later than the controller's turnaround, 77 bytes, or
// only its first 40.
enum class Fault { kNone, kLate, kLong, kShort };
constexpr int kFaultEvery = 200;

// What a cycle run answers with, and the targets it is held to.
struct CycleModel {
  const char* name;  // in the text table
  const char* key;   // its object in the JSON line
  testing::AdapterModel::Timing timing;
  double fedTarget = NAN;  // the share of replies to feed; none for a run with a fault
  Fault fault = Fault::kNone;
  bool logging = false;
  // Run while every processor is kept busy (see BusyLoad): shown beside the
  // idle run, held to no target of its own.
  bool loaded = false;
  // With --trace's trace, to a file the run's writer thread fills.
  bool traced = false;

  // From a poll's write to its reply's last byte at the port: both on the
  // line, the turnaround, and the latency timer that the part-filled last
  // packet waits for (none on a plain line or a native controller).
  double ExchangeMs() const;
  // Pace is judged where the exchange fits in a pass.
  bool PaceJudged() const { return ExchangeMs() < 10.0; }
};

struct RunResult {
  std::string name;
  const CycleModel* model = nullptr;  // a cycle run's
  int passes = 0;                     // passes in the run
  int windowPasses = 0;               // whole passes measured
  double rate = 0;                    // passes per second
  double periodMs = 0;
  double cpuPerPassUs = 0;
  double newPerPass = 0, mallocPerPass = 0;
  PerPass calls;
  bool callsExact = false;
  std::string callsNote;
  std::size_t fed = 0, fedInWindow = 0;
  int firstFedPass = 0;
  double fedShare = 0;      // of the replies from the first fed pass on
  std::size_t fedLate = 0;  // in a later pass than the one that polled
  double latencyP50Ms = NAN, latencyP95Ms = NAN, latencyP99Ms = NAN;
  // Replies not fed among the ten from each fault on: the worst and the mean.
  std::size_t faults = 0;
  double worstFaultCost = NAN, meanFaultCost = NAN;
  // The longest time between two reports, from the first fed on: what the
  // joystick sees of a fault.
  double longestGapMs = NAN;
  long cycleRssGrowthKib = 0;
  std::vector<std::string> violations;
};

// Busy loops, one process per processor, for as long as it lives and at
// most boundSeconds: each stops by itself then, should the benchmark die.
class BusyLoad {
 public:
  explicit BusyLoad(unsigned boundSeconds);
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<int> children_;
};

// A loop that only sleeps, on the passes' 10 ms grid.
RunResult RunBareLoop(int passes);

// The system calls of one pass and nothing else: the same queued count,
// write, waits and reads, key test and sleep through the same
// LinuxSerialPort, against the same simulator (the native controller),
// without RunBridge, the link, the decoding or the feeder. What the cycle
// spends beyond this is the program's own code.
RunResult RunCallFloor(int passes);

// The real poll cycle: RunBridge over LinuxSerialPort on a pty, against the
// simulator answering as the model says (see testing::AdapterModel).
RunResult RunCycle(const CycleModel& model, int passes);
// The native controller that answers 0.5 ms after a poll, logging off.
const CycleModel& NativeModel();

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

// CPU per pass of the bare loop, the system-call floor and the cycle (the
// native controller, logging off), in short alternating rounds: the machine's drift over a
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
