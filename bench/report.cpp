/*
 * Turns the findings into the printed report. AddFigureRows fills one table that serves both
 * forms: PrintText shows its text rows, and JsonLine writes the JSON fields attached to them in
 * the order JsonLayout gives. The verdicts are worked out apart from the table, straight from the
 * findings, and join it as one more JSON field once the text is out.
 */
#include "bench/report.h"

#include <cmath>
#include <cstdio>

#include "bench/figure_table.h"
#include "bench/report_rows.h"

namespace stickbridge::bench {
namespace {

// The target and whether it was met go to both the text and the JSON; the detail is printed in the
// text line only.
struct Verdict {
  std::string target;
  bool met;
  std::string detail;
};

// The targets each cycle run is held to, as its model says.
void AddCycleVerdicts(std::vector<Verdict>& verdicts, const RunResult& r) {
  const CycleModel& model = *r.model;
  // A loaded run is held to none of these targets, but Verdicts still counts its allocations and
  // system calls.
  if (model.loaded) return;
  const std::string of = std::string(", ") + model.name;
  // With no reply matched to a report the percentiles are NAN, and <= against NAN is false, so the
  // verdict is a MISS.
  verdicts.push_back(
      {"latency p50 <= 0.2 ms, p95 <= 0.5 ms" + of, r.latencyP50Ms <= 0.2 && r.latencyP95Ms <= 0.5,
       Number(r.latencyP50Ms, 3) + "/" + Number(r.latencyP95Ms, 3) + " ms (p99 " + Number(r.latencyP99Ms, 3) + " ms)"});
  // A NAN target means the model sets none. The share starts at the first fed pass: 990 reports
  // from pass 11 of 1000 are 990 / (1000 - 11 + 1) = 100 %.
  if (!std::isnan(model.fedTarget)) {
    verdicts.push_back({"fed >= " + Number(model.fedTarget * 100, 1) + " %" + of, r.fedShare >= model.fedTarget,
                        Number(r.fedShare * 100, 3) + " % (" + std::to_string(r.fed) + " from pass " +
                            std::to_string(r.firstFedPass) + " of " + std::to_string(r.passes) + ")"});
  }
  // Zero costed faults is a MISS, since nothing was then shown about their cost.
  if (model.fault != Fault::kNone) {
    verdicts.push_back({"a fault costs <= 2 replies" + of, r.faults > 0 && r.worstFaultCost <= 2,
                        "worst " + Number(r.worstFaultCost, 0) + ", mean " + Number(r.meanFaultCost, 2) + " over " +
                            std::to_string(r.faults) + " faults"});
  }
  // 1 % of 10 ms is 0.1 ms, so about 9.9 to 10.1 ms passes.
  if (model.PaceJudged()) {
    verdicts.push_back({"one pass per 10 ms within 1 %" + of, std::fabs(r.periodMs - 10.0) <= 0.1,
                        Number(r.periodMs, 4) + " ms a pass"});
  }
}

std::vector<Verdict> Verdicts(const Findings& f) {
  std::vector<Verdict> verdicts;
  bool noAllocations = true, exactCalls = true;
  std::string allocations, calls;
  for (const RunResult& r : f.cycles) {
    AddCycleVerdicts(verdicts, r);
    noAllocations = noAllocations && r.newPerPass == 0 && r.mallocPerPass == 0;
    allocations += (allocations.empty() ? "" : ", ") + Number(r.newPerPass, 4) + "/" + Number(r.mallocPerPass, 4);
    // A run fills callsNote only when its calls strayed, so the joined notes name just those runs.
    exactCalls = exactCalls && r.callsExact;
    calls += r.callsNote;
  }
  const CpuRounds& cpu = f.cpu;
  // Without a bare figure the ratio is NAN, which fails the <= 1.5 test below.
  const double cpuRatio = cpu.bareUs > 0 ? cpu.cycleUs / cpu.bareUs : NAN;
  verdicts.push_back({"zero heap allocations per pass", noAllocations, "new/malloc by run: " + allocations});
  verdicts.push_back(
      {"exactly a pass's system calls", exactCalls,
       exactCalls ? "serial write 1, FIONREAD 1 at the start and 1 after each ppoll (>= 1), a read after each "
                    "FIONREAD that found bytes, key test poll 1 (no read), clock_nanosleep 1, uinput write (and log "
                    "write, logging on) 1 per report"
                  : calls});
  verdicts.push_back({"CPU per pass <= 1.5 x the bare loop's, " + std::string(NativeModel().name), cpuRatio <= 1.5,
                      Number(cpu.cycleUs, 2) + " us vs " + Number(cpu.bareUs, 2) + " us = " + Number(cpuRatio, 2) +
                          " x (the same system calls alone: " + Number(cpu.floorUs / cpu.bareUs, 2) +
                          " x; alternating rounds)"});
  // A figure of 0 is a MISS, as is 4096 itself.
  verdicts.push_back({"peak resident memory < 4 MiB, Linux binary", f.binary.maxrssKib > 0 && f.binary.maxrssKib < 4096,
                      std::to_string(f.binary.maxrssKib) + " KiB"});
  return verdicts;
}

// Prints a PASS or MISS line for each verdict; returns them as a JSON array.
std::string PrintVerdicts(const std::vector<Verdict>& verdicts) {
  std::printf("\n");
  std::string json = "[";
  for (const Verdict& verdict : verdicts) {
    std::printf("%s  %s: %s\n", verdict.met ? "PASS" : "MISS", verdict.target.c_str(), verdict.detail.c_str());
    // The opening bracket is one character, so a longer string already holds a verdict and needs a
    // comma.
    if (json.size() > 1) json += ",";
    // The target goes in unescaped, so its text must hold no quote or backslash.
    json += "{\"target\":\"" + verdict.target + "\",\"met\":" + (verdict.met ? "true" : "false") + "}";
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

  // PrintVerdicts prints its lines while building the array, so this has to run before the JSON
  // line is made and printed last.
  table.JsonOnly().Json("verdicts", PrintVerdicts(Verdicts(f))).Json("healthy", f.healthy ? "true" : "false");
  std::printf("\n%s\n", table.JsonLine(JsonLayout(f)).c_str());
}

}  // namespace stickbridge::bench
