/*
 * Lays out the benchmark's figures as table rows, each a label, a value, what it is held against
 * and the ratio of the two, with the JSON fields for the same figures chained onto the row.
 * AddFigureRows sets the order: the runs beside the cycle, a block per cycle run, the call-by-call
 * lists of logging runs, then memory. Each field's dotted path also stands in JsonLayout, which
 * fixes its place in the JSON line, so a field added, renamed or made conditional here needs the
 * same change there.
 */
#include "bench/report_rows.h"

#include <algorithm>
#include <cmath>

namespace stickbridge::bench {
namespace {

std::string Count(std::uint64_t value) { return std::to_string(value); }

// A figure of a cycle run, under its object in the JSON line.
std::string Path(const RunResult& run, const std::string& figure) { return std::string(run.model->key) + "." + figure; }

// The figures that belong to no single cycle run. The bare loop is the yardstick: its CPU time is
// what the floor and the cycle are set against, both in the single runs and in the alternating
// rounds.
void AddBeside(FigureTable& table, const Findings& f) {
  const RunResult &bare = f.bare, &floor = f.floor;
  table.Line("passes per second, bare loop", Number(bare.rate, 2), "100.00", Ratio(bare.rate, 100))
      .Json("bare.passes_per_second", Number(bare.rate, 3))
      .Json("bare.pass_period_ms", Number(bare.periodMs, 4))
      .Json("bare.sleeps_per_pass", Number(bare.calls.sleeps, 4));
  table.Line("CPU us per pass, bare loop", Number(bare.cpuPerPassUs, 2), "-", "-")
      .Json("bare.cpu_us_per_pass", Number(bare.cpuPerPassUs, 3));
  // The third column holds the bare loop's figure here, so the ratio tells how much CPU the system
  // calls add: 30 us beside 20 us is 1.5.
  table
      .Line("CPU us per pass, system-call floor", Number(floor.cpuPerPassUs, 2), Number(bare.cpuPerPassUs, 2),
            Ratio(floor.cpuPerPassUs, bare.cpuPerPassUs))
      .Json("floor.cpu_us_per_pass", Number(floor.cpuPerPassUs, 3))
      .Json("floor.passes_per_second", Number(floor.rate, 3))
      .Json("floor.whole_replies", Count(floor.fed));
  const CpuRounds& cpu = f.cpu;
  // A heading for the three rows below; its empty columns leave room only for the label, while the
  // two counts still go out as JSON fields.
  table
      .Line("CPU us per pass in " + std::to_string(cpu.rounds) + " alternating rounds of " +
                std::to_string(cpu.passesEach) + " passes:",
            "", "", "")
      .Json("cpu_rounds.rounds", std::to_string(cpu.rounds))
      .Json("cpu_rounds.passes_each", std::to_string(cpu.passesEach));
  // The bare loop is set against itself, hence the fixed ratio.
  table.Line("  bare loop", Number(cpu.bareUs, 2), Number(cpu.bareUs, 2), "1.000")
      .Json("cpu_rounds.bare_us_per_pass", Number(cpu.bareUs, 3));
  table.Line("  system-call floor", Number(cpu.floorUs, 2), Number(cpu.bareUs, 2), Ratio(cpu.floorUs, cpu.bareUs))
      .Json("cpu_rounds.floor_us_per_pass", Number(cpu.floorUs, 3));
  // The rounds' cycle is the native model's. Its cycle_ratio is the same quotient that the CPU
  // verdict in Verdicts tests against 1.5, NAN when there is no bare figure to divide by.
  table
      .Line("  cycle, " + std::string(NativeModel().name), Number(cpu.cycleUs, 2), Number(cpu.bareUs, 2),
            Ratio(cpu.cycleUs, cpu.bareUs))
      .Json("cpu_rounds.cycle_us_per_pass", Number(cpu.cycleUs, 3))
      .Json("cpu_rounds.cycle_ratio", Number(cpu.bareUs > 0 ? cpu.cycleUs / cpu.bareUs : NAN, 3));
  // Text only: this ratio has no JSON field, but cycle_us_per_pass and floor_us_per_pass give it.
  table.Line("    beside the system-call floor", Number(cpu.cycleUs, 2), Number(cpu.floorUs, 2),
             Ratio(cpu.cycleUs, cpu.floorUs));
  const Handover& h = f.handover;
  table
      .Line("pty handover ms p50/p99/max (slower than a pass)",
            Number(h.medianMs, 2) + "/" + Number(h.p99Ms, 2) + "/" + Number(h.maxMs, 2) + " (" +
                Count(h.slowerThanAPass) + ")",
            "-", "-")
      .Json("pty_handover_ms.median", Number(h.medianMs, 4))
      .Json("pty_handover_ms.p99", Number(h.p99Ms, 4))
      .Json("pty_handover_ms.max", Number(h.maxMs, 4))
      .Json("pty_handover_ms.slower_than_a_pass", Count(h.slowerThanAPass));
}

// Each system call a pass makes: its key in the JSON line, and its line in
// the table of the run that shows them one by one.
struct CallFigure {
  // Becomes the last part of the path syscalls_per_pass.<key>, so it must match a name in
  // JsonLayout's list.
  const char* key;
  // Which member of PerPass holds the figure; a pointer to member lets one loop read them all from
  // any run.
  double PerPass::*perPass;
  // Starts with two spaces to indent the row under its heading.
  const char* label;
};
// AddCallsOfAPass pairs these entries with its limits by position, so an entry added, removed or
// moved here needs the same change there.
constexpr CallFigure kCallFigures[] = {
    {"serial_write", &PerPass::serialWrites, "  write, serial port"},
    {"queued_count", &PerPass::queuedQueries, "  ioctl FIONREAD, serial port"},
    {"wait", &PerPass::waits, "  ppoll, serial port"},
    {"serial_read", &PerPass::serialReads, "  read, serial port"},
    {"key_poll", &PerPass::keyPolls, "  poll, key test"},
    {"key_test", &PerPass::keyTests, "  read, key test (only with input waiting)"},
    {"sleep", &PerPass::sleeps, "  clock_nanosleep"},
    {"nanosleep", &PerPass::shortSleeps, "  nanosleep"},
    {"log_write", &PerPass::consoleWrites, "  write, log line (per fed report)"},
    {"joystick_write", &PerPass::joystickWrites, "  uinput write (per fed report)"},
    {"other", &PerPass::other, "  anything else seen"},
    {"all", &PerPass::all, "  all of them"},
};

// The figures of one cycle run, each line under the run's heading.
void AddCycle(FigureTable& table, const RunResult& r, double bareCpuUs) {
  // The run keeps only a pointer to its model, so the model must outlive the findings.
  const CycleModel& model = *r.model;
  table.Line(std::string(model.name) + " (exchange " + Number(model.ExchangeMs(), 2) + " ms):", "", "", "")
      .Json(Path(r, "passes"), std::to_string(r.passes))
      .Json(Path(r, "exchange_ms"), Number(model.ExchangeMs(), 3));
  // One ratio stands for the whole row: p95 against its 0.5 ms limit. A p95 of 0.25 ms gives 0.5,
  // whatever the p50 is.
  table
      .Line("  latency ms p50/p95/p99",
            Number(r.latencyP50Ms, 2) + "/" + Number(r.latencyP95Ms, 2) + "/" + Number(r.latencyP99Ms, 2),
            "0.20/0.50/-", Ratio(r.latencyP95Ms, 0.5))
      .Json(Path(r, "latency_ms.p50"), Number(r.latencyP50Ms, 4))
      .Json(Path(r, "latency_ms.p95"), Number(r.latencyP95Ms, 4))
      .Json(Path(r, "latency_ms.p99"), Number(r.latencyP99Ms, 4));
  // The text shows the share as a percentage, the JSON as a fraction: 0.9985 is 99.85 % in the
  // row. A NAN target, meaning none is set, shows as a dash.
  table
      .Line("  fed share (fed a pass late)", Number(r.fedShare * 100, 2) + " % (" + Count(r.fedLate) + ")",
            std::isnan(model.fedTarget) ? "-" : ">= " + Number(model.fedTarget * 100, 1) + " %", "-")
      .Json(Path(r, "fed"), Count(r.fed))
      .Json(Path(r, "first_fed_pass"), std::to_string(r.firstFedPass))
      .Json(Path(r, "fed_share"), Number(r.fedShare, 5))
      .Json(Path(r, "fed_late"), Count(r.fedLate));
  table.Line("  longest time between reports ms", Number(r.longestGapMs, 2), "-", "-")
      .Json(Path(r, "longest_gap_ms"), Number(r.longestGapMs, 3));
  // JsonLayout tests the same condition, so a model without faults has neither the row nor the
  // fault paths.
  if (model.fault != Fault::kNone) {
    table
        .Line("  replies lost per fault worst/mean (faults)",
              Number(r.worstFaultCost, 0) + "/" + Number(r.meanFaultCost, 2) + " (" + Count(r.faults) + ")", "<= 2",
              Ratio(r.worstFaultCost, 2))
        .Json(Path(r, "faults"), Count(r.faults))
        .Json(Path(r, "fault_cost.worst"), Number(r.worstFaultCost, 0))
        .Json(Path(r, "fault_cost.mean"), Number(r.meanFaultCost, 3));
  }
  // The ratio to 100 passes is shown even when the pace is not judged; only the limit is then left
  // out.
  table.Line("  passes per second", Number(r.rate, 2), model.PaceJudged() ? "100 +- 1 %" : "-", Ratio(r.rate, 100))
      .Json(Path(r, "passes_per_second"), Number(r.rate, 3))
      .Json(Path(r, "pass_period_ms"), Number(r.periodMs, 4));
  table.Line("  CPU us per pass", Number(r.cpuPerPassUs, 2), Number(bareCpuUs, 2), Ratio(r.cpuPerPassUs, bareCpuUs))
      .Json(Path(r, "cpu_us_per_pass"), Number(r.cpuPerPassUs, 3));
  const PerPass& c = r.calls;
  // The reference to the row is kept so that the loop below can add a field per call. Its last use
  // comes before the next call to Line.
  FigureRow& calls = table.Line("  syscalls per pass: write/FIONREAD/ppoll/read, all",
                                Number(c.serialWrites, 2) + "/" + Number(c.queuedQueries, 2) + "/" +
                                    Number(c.waits, 2) + "/" + Number(c.serialReads, 2) + ", " + Number(c.all, 2),
                                "1/>=2/>=1/>=1", "-");
  // The member access binds first, so c.*call.perPass reads from c the member that this entry
  // points to.
  for (const CallFigure& call : kCallFigures)
    calls.Json(Path(r, std::string("syscalls_per_pass.") + call.key), Number(c.*call.perPass, 4));
  calls.Json(Path(r, "syscalls_exact"), r.callsExact ? "true" : "false");
  // The RSS growth and the violations have no text of their own here: the growth is shown by
  // AddMemory, and the JSON gives just the number of violations, not their wording.
  table.Line("  allocations per pass new/malloc", Number(r.newPerPass, 3) + "/" + Number(r.mallocPerPass, 3), "0", "-")
      .Json(Path(r, "new_per_pass"), Number(r.newPerPass, 4))
      .Json(Path(r, "malloc_per_pass"), Number(r.mallocPerPass, 4))
      .Json(Path(r, "cycle_rss_growth_kib"), std::to_string(r.cycleRssGrowthKib))
      .Json(Path(r, "violations"), Count(r.violations.size()));
}

// Every call of a pass one by one, for the run that makes them all.
void AddCallsOfAPass(FigureTable& table, const RunResult& r) {
  // Log and joystick writes go once per fed report, not once per pass, so their expected rate is
  // the fed reports over the window's passes: 950 in 1000 passes give 0.950. The cast keeps the
  // division from dropping the fraction.
  const std::string fedPerPass = Number(static_cast<double>(r.fedInWindow) / r.windowPasses, 3);
  // In the order of kCallFigures, one limit per entry. FIONREAD is asked at the start of a pass
  // and again after each ppoll, which makes two with a single wait.
  const std::string limits[] = {"1", ">= 2", ">= 1", ">= 1", "1", "0", "1", "0", fedPerPass, fedPerPass, "0", "-"};
  table.Line("syscalls per pass, " + std::string(r.model->name) + ":", "", "", "");
  for (std::size_t i = 0; i < std::size(kCallFigures); ++i)
    table.Line(kCallFigures[i].label, Number(r.calls.*kCallFigures[i].perPass, 3), limits[i], "-");
}

void AddMemory(FigureTable& table, const Findings& f) {
  table.Line("peak RSS KiB, this benchmark", std::to_string(f.benchMaxrssKib), "4096", Ratio(f.benchMaxrssKib, 4096))
      .Json("bench_maxrss_kib", std::to_string(f.benchMaxrssKib));
  // The first run is shown apart from the largest growth among the rest: 120, 0 and 8 KiB print as
  // 120/8. With one run or none, the later figure stays 0.
  long later = 0;
  for (std::size_t i = 1; i < f.cycles.size(); ++i) later = std::max(later, f.cycles[i].cycleRssGrowthKib);
  table.Line("RSS growth KiB in the cycle, first/later runs",
             std::to_string(f.cycles.empty() ? 0 : f.cycles.front().cycleRssGrowthKib) + "/" + std::to_string(later),
             "0", "-");
  const BinaryResult& binary = f.binary;
  // Json takes the value as it will stand in the line, so this string brings its own quotes. An
  // empty stoppedAt gives an empty string here, while PrintReport's text falls back to the error.
  table
      .Line("peak RSS KiB, stickbridge binary", std::to_string(binary.maxrssKib), "4096",
            Ratio(static_cast<double>(binary.maxrssKib), 4096))
      .Json("binary.maxrss_kib", std::to_string(binary.maxrssKib))
      .Json("binary.ran_until", "\"" + binary.stoppedAt + "\"")
      .Json("binary.exit", std::to_string(binary.exitCode));
}

}  // namespace

// The cycles are gone through twice so that the run blocks stay together and the long call-by-call
// lists follow them. Those lists add no JSON fields, since AddCycle has already attached the same
// figures for every run.
void AddFigureRows(FigureTable& table, const Findings& f) {
  table.JsonOnly().Json("passes", std::to_string(f.passes));
  AddBeside(table, f);
  for (const RunResult& run : f.cycles) AddCycle(table, run, f.bare.cpuPerPassUs);
  for (const RunResult& run : f.cycles)
    if (run.model->logging) AddCallsOfAPass(table, run);
  AddMemory(table, f);
}

}  // namespace stickbridge::bench
