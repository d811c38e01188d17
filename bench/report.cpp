#include "bench/report.h"

#include <cmath>
#include <cstdio>

#include "bench/figure_table.h"
#include "bench/report_rows.h"

namespace stickbridge::bench {
namespace {

struct Verdict {
  const char* target;
  bool met;
  std::string detail;
};

std::vector<Verdict> Verdicts(const Findings& f) {
  const RunResult &bare = f.bare, &idealOff = f.idealOff, &idealOn = f.idealOn, &paced = f.paced;
  const RunResult& adapter = f.adapter1ms;
  const CpuRounds& cpu = f.cpu;
  const double cpuRatio = cpu.bareUs > 0 ? cpu.cycleUs / cpu.bareUs : NAN;
  const bool noAllocations = idealOff.newPerPass == 0 && idealOff.mallocPerPass == 0 && idealOn.newPerPass == 0 &&
                             idealOn.mallocPerPass == 0 && paced.newPerPass == 0 && paced.mallocPerPass == 0;
  const bool exactCalls = idealOff.callsExact && idealOn.callsExact && paced.callsExact;
  const double latencyLimit = idealOff.periodMs + 1.0;
  return {
      {"pace >= 0.97 of the bare loop's", idealOff.rate / bare.rate >= 0.97,
       Number(idealOff.rate / bare.rate, 4) + " (logging on " + Number(idealOn.rate / bare.rate, 4) + ")"},
      {">= 99.9% of passes after the first fed, ideal controller", idealOff.fedShareAfterFirst >= 0.999,
       Number(idealOff.fedShareAfterFirst * 100, 3) + " % (logging on " + Number(idealOn.fedShareAfterFirst * 100, 3) +
           " %; pty handovers slower than a pass: " + std::to_string(f.handover.slowerThanAPass) + " of " +
           std::to_string(f.handover.delaysMs.size()) + ")"},
      {"CPU per pass <= 1.5 x the bare loop's, logging off", cpuRatio <= 1.5,
       Number(cpu.cycleUs, 2) + " us vs " + Number(cpu.bareUs, 2) + " us = " + Number(cpuRatio, 2) +
           " x (the same system calls alone: " + Number(cpu.floorUs / cpu.bareUs, 2) + " x; alternating rounds)"},
      {"zero heap allocations per pass", noAllocations,
       "new " + Number(idealOff.newPerPass + idealOn.newPerPass + paced.newPerPass, 4) + ", malloc " +
           Number(idealOff.mallocPerPass + idealOn.mallocPerPass + paced.mallocPerPass, 4)},
      {"exactly the expected system calls per pass", exactCalls,
       exactCalls ? "write 1, FIONREAD 1, read <= 1, key test poll 1 (no read), sleep 1, uinput write 1 per report; "
                    "a FIONREAD and a sleep more per step of a wait (ideal off/on/paced: " +
                        Number(idealOff.waitStepsPerPass, 4) + "/" + Number(idealOn.waitStepsPerPass, 4) + "/" +
                        Number(paced.waitStepsPerPass, 4) + " per pass)"
                  : idealOff.callsNote + idealOn.callsNote + paced.callsNote},
      {"99th-percentile latency <= one pass period + 1 ms", idealOff.latencyP99Ms <= latencyLimit,
       Number(idealOff.latencyP99Ms, 3) + " ms vs " + Number(latencyLimit, 3) + " ms"},
      {"peak resident memory < 4 MiB, Linux binary", f.binary.maxrssKib > 0 && f.binary.maxrssKib < 4096,
       std::to_string(f.binary.maxrssKib) + " KiB"},
      {">= 99% of passes after the first fed, USB serial adapter model at 1 ms latency",
       adapter.fedShareAfterFirst >= 0.99,
       Number(adapter.fedShareAfterFirst * 100, 3) +
           " % (at the 16 ms default: " + Number(f.adapter16ms.fedShareAfterFirst * 100, 3) + " %, " +
           std::to_string(f.adapter16ms.fed) + " of " + std::to_string(f.adapter16ms.passes) + " passes fed)"},
      {"pace >= 0.85 of the bare loop's, USB serial adapter model at 1 ms latency", adapter.rate / bare.rate >= 0.85,
       Number(adapter.rate / bare.rate, 4) + " (at the 16 ms default: " + Number(f.adapter16ms.rate / bare.rate, 4) +
           ")"},
  };
}

// Prints a PASS or MISS line for each verdict; returns them as a JSON array.
std::string PrintVerdicts(const std::vector<Verdict>& verdicts) {
  std::printf("\n");
  std::string json = "[";
  for (const Verdict& verdict : verdicts) {
    std::printf("%s  %s: %s\n", verdict.met ? "PASS" : "MISS", verdict.target, verdict.detail.c_str());
    if (json.size() > 1) json += ",";
    json += "{\"target\":\"" + std::string(verdict.target) + "\",\"met\":" + (verdict.met ? "true" : "false") + "}";
  }
  return json + "]";
}

}  // namespace

void PrintReport(const Findings& f) {
  FigureTable table;
  AddFigureRows(table, f);
  table.PrintText();
  const BinaryResult& binary = f.binary;
  std::printf("  (the binary ran until: %s)\n", binary.stoppedAt.empty()
                                                    ? (binary.error.empty() ? "?" : binary.error.c_str())
                                                    : binary.stoppedAt.c_str());

  table.JsonOnly().Json("verdicts", PrintVerdicts(Verdicts(f))).Json("healthy", f.healthy ? "true" : "false");
  std::printf("\n%s\n", table.JsonLine(JsonLayout(f)).c_str());
}

}  // namespace stickbridge::bench
