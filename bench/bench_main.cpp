// stickbridge_bench: the real poll cycle (RunBridge over LinuxSerialPort on a
// pty) against the controller simulator, measured beside a bare loop that
// only sleeps as long as one pass does. See README.md beside it.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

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

using std::chrono::microseconds;
using std::chrono::milliseconds;
using stickbridge::testing::AdapterModel;

// The controller models of the cycle runs, logging off unless said: a
// native USB controller (also logging, and traced), a plain 115200 line, a
// controller behind an FTDI adapter, and the native one with a fault in one
// answer of every 200.
const CycleModel kModels[] = {
    NativeModel(),
    {"native 0.5 ms, logging on", "native_500us_logging_on", NativeModel().timing, 0.999, Fault::kNone, true},
    {"native 0.5 ms, traced", "native_500us_traced", NativeModel().timing, 0.999, Fault::kNone, false, true},
    {"line 0.5 ms", "line_500us", AdapterModel::Line(microseconds(500)), 0.999},
    {"line 3 ms", "line_3ms", AdapterModel::Line(milliseconds(3)), 0.999},
    {"FTDI 1 ms", "ftdi_1ms", {microseconds(500), milliseconds(1)}, 0.999},
    {"FTDI 16 ms", "ftdi_16ms", {microseconds(500), milliseconds(16)}, 0.99},
    {"native 0.5 ms, one 15 ms late in 200", "native_late_15ms", NativeModel().timing, NAN, Fault::kLate},
    {"native 0.5 ms, one of 77 bytes in 200", "native_77_bytes", NativeModel().timing, NAN, Fault::kLong},
    {"native 0.5 ms, one of 40 bytes in 200", "native_40_bytes", NativeModel().timing, NAN, Fault::kShort},
    {"FTDI 16 ms, one of 40 bytes in 200",
     "ftdi_16ms_40_bytes",
     {microseconds(500), milliseconds(16)},
     NAN,
     Fault::kShort},
};

// The same models run again while every processor is kept busy, for the
// runs with --loaded; their names and keys say so.
struct LoadedModels {
  std::deque<std::string> names;
  std::vector<CycleModel> models;
};

LoadedModels MakeLoaded() {
  LoadedModels loaded;
  for (const CycleModel& model : kModels) {
    CycleModel copy = model;
    copy.name = loaded.names.emplace_back(std::string(model.name) + ", loaded").c_str();
    copy.key = loaded.names.emplace_back(std::string(model.key) + "_loaded").c_str();
    copy.loaded = true;
    loaded.models.push_back(copy);
  }
  return loaded;
}

// Every processor busy for one run: at most 40 ms a pass and ten seconds
// more, so that the loops end by themselves whatever becomes of the run.
RunResult RunLoaded(const CycleModel& model, int passes) {
  const BusyLoad load(static_cast<unsigned>(passes / 25 + 10));
  return RunCycle(model, passes);
}

Findings RunAll(int passes, const std::vector<CycleModel>& loadedModels) {
  Findings f;
  f.passes = passes;
  std::printf("running: bare loop\n");
  f.bare = RunBareLoop(passes);
  std::printf("running: system-call floor\n");
  f.floor = RunCallFloor(passes);
  std::printf("running: pty handover probe\n");
  f.handover = ProbeHandover(passes, f.bare.periodMs);
  for (const CycleModel& model : kModels) {
    std::printf("running: the cycle, %s\n", model.name);
    f.cycles.push_back(RunCycle(model, passes));
  }
  for (const CycleModel& model : loadedModels) {
    std::printf("running: the cycle, %s\n", model.name);
    f.cycles.push_back(RunLoaded(model, passes));
  }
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
  std::vector<const RunResult*> runs = {&f.floor};
  for (const RunResult& cycle : f.cycles) runs.push_back(&cycle);
  for (const RunResult* run : runs) {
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
  bool loaded = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--loaded") == 0) {
      loaded = true;
    } else {
      passes = std::atoi(argv[i]);
    }
  }
  if (passes < 10) {
    std::fprintf(stderr, "usage: %s [passes] [--loaded]   (at least 10 passes; default 2000)\n", argv[0]);
    return 2;
  }
  const LoadedModels loadedModels = loaded ? MakeLoaded() : LoadedModels{};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("stickbridge_bench: %d passes per run, %d ms per pass\n", passes, kPassMilliseconds);
  Findings findings = RunAll(passes, loadedModels.models);
  findings.healthy = Healthy(findings);
  PrintReport(findings);
  return findings.healthy ? 0 : 1;
}
