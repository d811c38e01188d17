// stickbridge_bench: the real poll cycle (RunBridge over PosixSerialPort on a
// pty) against the controller simulator, measured beside a bare loop that
// only sleeps as long as one pass does. See README.md beside it.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/report.h"
#include "bench/runs.h"

#ifndef STICKBRIDGE_BINARY
#define STICKBRIDGE_BINARY ""
#endif
#ifndef STICKBRIDGE_RSS_PROBE
#define STICKBRIDGE_RSS_PROBE ""
#endif

namespace {

using namespace stickbridge::bench;

constexpr int kCpuRounds = 10;

Findings RunAll(int passes) {
  Findings f;
  f.passes = passes;
  std::printf("running: bare loop\n");
  f.bare = RunBareLoop(passes);
  std::printf("running: system-call floor\n");
  f.floor = RunCallFloor(passes);
  std::printf("running: pty handover probe\n");
  f.handover = ProbeHandover(passes, f.bare.periodMs);
  std::printf("running: ideal controller, logging off\n");
  f.idealOff = RunCycle("ideal, logging off", passes, false, false);
  std::printf("running: ideal controller, logging on\n");
  f.idealOn = RunCycle("ideal, logging on", passes, false, true);
  std::printf("running: paced 115200 baud in 64-byte pieces, logging off\n");
  f.paced = RunCycle("paced, logging off", passes, true, false);
  std::printf("running: USB serial adapter model, 1 ms latency, 0.5 ms turnaround, logging off\n");
  f.adapter1ms = RunAdapterCycle("adapter 1 ms, logging off", passes,
                                 {std::chrono::microseconds(500), std::chrono::milliseconds(1)});
  std::printf("running: USB serial adapter model, 16 ms latency, 0.5 ms turnaround, logging off\n");
  f.adapter16ms = RunAdapterCycle("adapter 16 ms, logging off", passes,
                                  {std::chrono::microseconds(500), std::chrono::milliseconds(16)});
  std::printf("running: bare loop, system-call floor and cycle in %d alternating rounds\n", kCpuRounds);
  f.cpu = CompareCpuInRounds(passes, kCpuRounds);
  rusage self;
  getrusage(RUSAGE_SELF, &self);
  f.benchMaxrssKib = self.ru_maxrss;
  std::printf("running: the stickbridge binary under the rss probe\n");
  f.binary = MeasureBinary(STICKBRIDGE_BINARY, STICKBRIDGE_RSS_PROBE);
  return f;
}

// Prints what went wrong with the runs themselves, as opposed to a figure
// that misses its target; a run that went wrong proves nothing.
bool Healthy(const Findings& f) {
  bool healthy = true;
  for (const RunResult* run : {&f.floor, &f.idealOff, &f.idealOn, &f.paced, &f.adapter1ms, &f.adapter16ms}) {
    for (const std::string& violation : run->violations) {
      std::printf("violation (%s): %s\n", run->name.c_str(), violation.c_str());
      healthy = false;
    }
    if (run != &f.floor && run->calls.serialWrites == 0) {
      std::printf("error (%s): no serial write was counted; the call seam is not in effect\n", run->name.c_str());
      healthy = false;
    }
  }
  for (const std::string& violation : f.cpu.violations) {
    std::printf("violation (CPU rounds): %s\n", violation.c_str());
    healthy = false;
  }
  return healthy;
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
  Findings findings = RunAll(passes);
  findings.healthy = Healthy(findings);
  PrintReport(findings);
  return findings.healthy ? 0 : 1;
}
