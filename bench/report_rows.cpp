#include "bench/report_rows.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "bench/cycles.h"

namespace stickbridge::bench {
namespace {

std::string Count(std::uint64_t value) { return std::to_string(value); }

void AddPace(FigureTable& table, const Findings& f, const Cycles& cycles) {
  const RunResult& bare = f.bare;
  table.Line("passes per second, bare loop", Number(bare.rate, 2), Number(bare.rate, 2), "1.000")
      .Json("bare.passes_per_second", Number(bare.rate, 3));
  for (const Cycle* c : cycles.All()) {
    table
        .Line("passes per second, " + c->run.name, Number(c->run.rate, 2), Number(bare.rate, 2),
              Ratio(c->run.rate, bare.rate))
        .Json(c->Path("passes_per_second"), Number(c->run.rate, 3))
        .Json(c->Path("pace_ratio"), Number(c->run.rate / bare.rate, 4));
  }
  FigureRow& period = table.Line("pass period ms, ideal, logging off", Number(f.idealOff.periodMs, 3),
                                 Number(bare.periodMs, 3), Ratio(f.idealOff.periodMs, bare.periodMs));
  period.Json("bare.pass_period_ms", Number(bare.periodMs, 4));
  for (const Cycle* c : cycles.All()) period.Json(c->Path("pass_period_ms"), Number(c->run.periodMs, 4));
}

void AddFeeding(FigureTable& table, const Findings& f, const Cycles& cycles) {
  for (const Cycle* c : cycles.All()) {
    const double share = c->run.fedShareAfterFirst;
    table.Line("fed share after first fed, " + c->run.name, Number(share * 100, 2) + " %", "100.00 %", Number(share, 4))
        .Json(c->Path("fed_share_after_first"), Number(share, 5));
  }
  FigureRow& all = table.Line("fed share of all passes, paced", Number(f.paced.fedShareAll * 100, 2) + " %", "-", "-");
  for (const Cycle* c : cycles.All()) all.Json(c->Path("fed_share_all"), Number(c->run.fedShareAll, 5));
  for (const Cycle* c : cycles.All()) {
    table.JsonOnly()
        .Json(c->Path("passes"), std::to_string(c->run.passes))
        .Json(c->Path("fed"), Count(c->run.fed))
        .Json(c->Path("first_fed_pass"), std::to_string(c->run.firstFedPass))
        .Json(c->Path("stale_reports"), Count(c->run.staleReports))
        .Json(c->Path("syscalls_exact"), c->run.callsExact ? "true" : "false")
        .Json(c->Path("violations"), Count(c->run.violations.size()));
  }
}

void AddAnswers(FigureTable& table, const Findings& f, const Cycles& cycles) {
  for (const Cycle* c : cycles.All()) {
    const RunResult& r = c->run;
    const std::uint64_t* q = r.queuedAnswers;
    table
        .Line("queued 0/part/76/more, " + r.name,
              Count(q[0]) + "/" + Count(q[1]) + "/" + Count(q[2]) + "/" + Count(q[3]), "0/0/all/0", "-")
        .Json(c->Path("queued_answers.none"), Count(q[0]))
        .Json(c->Path("queued_answers.part"), Count(q[1]))
        .Json(c->Path("queued_answers.one_reply"), Count(q[2]))
        .Json(c->Path("queued_answers.more"), Count(q[3]));
    table
        .Line("answer ms median/p99/max (late), " + r.name,
              Number(r.answerMedianMs, 2) + "/" + Number(r.answerP99Ms, 2) + "/" + Number(r.answerMaxMs, 2) + " (" +
                  Count(r.lateAnswers) + ")",
              "-", "-")
        .Json(c->Path("answer_ms.median"), Number(r.answerMedianMs, 4))
        .Json(c->Path("answer_ms.p99"), Number(r.answerP99Ms, 4))
        .Json(c->Path("answer_ms.max"), Number(r.answerMaxMs, 4))
        .Json(c->Path("answer_ms.late"), Count(r.lateAnswers));
  }
  const Handover& h = f.handover;
  table
      .Line("pty handover ms median/p99/max",
            Number(h.medianMs, 2) + "/" + Number(h.p99Ms, 2) + "/" + Number(h.maxMs, 2), Number(f.bare.periodMs, 2),
            Ratio(h.p99Ms, f.bare.periodMs))
      .Json("pty_handover_ms.median", Number(h.medianMs, 4))
      .Json("pty_handover_ms.p99", Number(h.p99Ms, 4))
      .Json("pty_handover_ms.max", Number(h.maxMs, 4));
  table
      .Line("pty handovers slower than one pass", Count(h.slowerThanAPass) + " of " + Count(h.delaysMs.size()), "0",
            "-")
      .Json("pty_handover_ms.slower_than_a_pass", Count(h.slowerThanAPass));
}

void AddCpu(FigureTable& table, const Findings& f, const Cycles& cycles) {
  const double bareUs = f.bare.cpuPerPassUs, floorUs = f.floor.cpuPerPassUs;
  table.Line("CPU us per pass, bare loop", Number(bareUs, 2), Number(bareUs, 2), "1.000")
      .Json("bare.cpu_us_per_pass", Number(bareUs, 3));
  table.Line("CPU us per pass, system-call floor", Number(floorUs, 2), Number(bareUs, 2), Ratio(floorUs, bareUs))
      .Json("floor.cpu_us_per_pass", Number(floorUs, 3))
      .Json("floor.passes_per_second", Number(f.floor.rate, 3));
  const auto json = [bareUs](FigureRow& row, const Cycle& c) {
    const double us = c.run.cpuPerPassUs;
    row.Json(c.Path("cpu_us_per_pass"), Number(us, 3))
        .Json(c.Path("cpu_ratio"), Number(bareUs > 0 ? us / bareUs : NAN, 3));
  };
  for (const Cycle* c : {&cycles.idealOff, &cycles.idealOn}) {
    const double us = c->run.cpuPerPassUs;
    json(table.Line("CPU us per pass, " + c->run.name, Number(us, 2), Number(bareUs, 2), Ratio(us, bareUs)), *c);
    table.Line("  beside the system-call floor", Number(us, 2), Number(floorUs, 2), Ratio(us, floorUs));
  }
  json(table.JsonOnly(), cycles.paced);
  for (const Cycle* c : cycles.Adapters()) {
    const double us = c->run.cpuPerPassUs;
    json(table.Line("CPU us per pass, " + c->run.name, Number(us, 2), Number(bareUs, 2), Ratio(us, bareUs)), *c);
  }
}

void AddCpuRounds(FigureTable& table, const CpuRounds& cpu) {
  table
      .Line("CPU us per pass in " + std::to_string(cpu.rounds) + " alternating rounds of " +
                std::to_string(cpu.passesEach) + " passes:",
            "", "", "")
      .Json("cpu_rounds.rounds", std::to_string(cpu.rounds))
      .Json("cpu_rounds.passes_each", std::to_string(cpu.passesEach));
  table.Line("  bare loop", Number(cpu.bareUs, 2), Number(cpu.bareUs, 2), "1.000")
      .Json("cpu_rounds.bare_us_per_pass", Number(cpu.bareUs, 3));
  table.Line("  system-call floor", Number(cpu.floorUs, 2), Number(cpu.bareUs, 2), Ratio(cpu.floorUs, cpu.bareUs))
      .Json("cpu_rounds.floor_us_per_pass", Number(cpu.floorUs, 3));
  table
      .Line("  cycle, ideal, logging off", Number(cpu.cycleUs, 2), Number(cpu.bareUs, 2),
            Ratio(cpu.cycleUs, cpu.bareUs))
      .Json("cpu_rounds.cycle_us_per_pass", Number(cpu.cycleUs, 3))
      .Json("cpu_rounds.cycle_ratio", Number(cpu.bareUs > 0 ? cpu.cycleUs / cpu.bareUs : NAN, 3));
  table.Line("    beside the system-call floor", Number(cpu.cycleUs, 2), Number(cpu.floorUs, 2),
             Ratio(cpu.cycleUs, cpu.floorUs));
}

void AddAllocations(FigureTable& table, const Cycles& cycles) {
  for (const Cycle* c : cycles.All()) {
    table.Line("operator new per pass, " + c->run.name, Number(c->run.newPerPass, 3), "0", "-")
        .Json(c->Path("new_per_pass"), Number(c->run.newPerPass, 4));
    table.Line("malloc per pass, " + c->run.name, Number(c->run.mallocPerPass, 3), "0", "-")
        .Json(c->Path("malloc_per_pass"), Number(c->run.mallocPerPass, 4));
  }
}

// Each system call a pass makes: its key in the JSON line, and its line in
// the table of the run that shows them one by one.
struct CallFigure {
  const char* key;
  double PerPass::*perPass;
  const char* label;
};
constexpr CallFigure kCallFigures[] = {
    {"serial_write", &PerPass::serialWrites, "  write, serial port"},
    {"queued_count", &PerPass::queuedQueries, "  ioctl FIONREAD, serial port"},
    {"serial_read", &PerPass::serialReads, "  read, serial port"},
    {"key_poll", &PerPass::keyPolls, "  poll, key test"},
    {"key_test", &PerPass::keyTests, "  read, key test (only with input waiting)"},
    {"sleep", &PerPass::sleeps, "  nanosleep"},
    {"log_write", &PerPass::consoleWrites, "  write, log line (per fed report)"},
    {"joystick_write", &PerPass::joystickWrites, "  uinput write (per fed report)"},
    {"other", &PerPass::other, "  anything else seen"},
};

FigureRow& AddCallJson(FigureRow& row, const Cycle& c, const CallFigure& call) {
  return row.Json(c.Path(std::string("syscalls_per_pass.") + call.key), Number(c.run.calls.*call.perPass, 4));
}

void AddSystemCalls(FigureTable& table, const Findings& f, const Cycles& cycles) {
  const RunResult& on = f.idealOn;
  const std::string fedPerPass = Number(static_cast<double>(on.fedInWindow) / on.windowPasses, 3);
  const std::string limits[] = {"1",        "1",        "<= 1", "1", "0", Number(f.bare.calls.sleeps, 0),
                                fedPerPass, fedPerPass, "0"};
  table.Line("syscalls per pass (ideal, logging on):", "", "", "");
  for (std::size_t i = 0; i < std::size(kCallFigures); ++i) {
    const CallFigure& call = kCallFigures[i];
    AddCallJson(table.Line(call.label, Number(on.calls.*call.perPass, 3), limits[i], "-"), cycles.idealOn, call);
  }
  table.JsonOnly().Json("bare.sleeps_per_pass", Number(f.bare.calls.sleeps, 4));
  // The other runs show their serial calls only; the JSON line has them all.
  const auto serialCalls = [&table](const char* label, const Cycle& c) {
    const PerPass& calls = c.run.calls;
    FigureRow& row = table.Line(
        label,
        Number(calls.serialWrites, 3) + "/" + Number(calls.queuedQueries, 3) + "/" + Number(calls.serialReads, 3),
        "1/1/<=1", "-");
    for (const CallFigure& call : kCallFigures) AddCallJson(row, c, call);
  };
  serialCalls("syscalls per pass, ideal off: serial w/q/r", cycles.idealOff);
  serialCalls("syscalls per pass, paced: serial w/q/r", cycles.paced);
  FigureRow& steps = table.Line("wait steps per pass (FIONREAD + nanosleep each), ideal off/on/paced",
                                Number(f.idealOff.waitStepsPerPass, 4) + "/" + Number(f.idealOn.waitStepsPerPass, 4) +
                                    "/" + Number(f.paced.waitStepsPerPass, 4),
                                "-", "-");
  for (const Cycle* c : cycles.All()) steps.Json(c->Path("wait_steps_per_pass"), Number(c->run.waitStepsPerPass, 4));
  // A pass that waits for a reply's rest asks the queue and sleeps again, so
  // these runs are held to no count of those two.
  for (const Cycle* c : cycles.Adapters()) {
    const PerPass& calls = c->run.calls;
    FigureRow& row = table.Line(
        "syscalls per pass, " + c->run.name + ": serial w/q/r",
        Number(calls.serialWrites, 3) + "/" + Number(calls.queuedQueries, 3) + "/" + Number(calls.serialReads, 3),
        "1/>=1/<=1", "-");
    for (const CallFigure& call : kCallFigures) AddCallJson(row, *c, call);
    table.Line("  wait steps per pass (FIONREAD + nanosleep each)", Number(c->run.waitStepsPerPass, 3), "-", "-");
  }
}

void AddLatency(FigureTable& table, const Findings& f, const Cycles& cycles) {
  const double limit = f.idealOff.periodMs + 1.0;
  for (const Cycle* c : cycles.All()) {
    const RunResult& r = c->run;
    table
        .Line("latency ms median/p99/max, " + r.name,
              Number(r.latencyMedianMs, 2) + "/" + Number(r.latencyP99Ms, 2) + "/" + Number(r.latencyMaxMs, 2),
              Number(limit, 2), Ratio(r.latencyP99Ms, limit))
        .Json(c->Path("latency_ms.median"), Number(r.latencyMedianMs, 4))
        .Json(c->Path("latency_ms.p99"), Number(r.latencyP99Ms, 4))
        .Json(c->Path("latency_ms.max"), Number(r.latencyMaxMs, 4));
  }
}

FigureRow& AddTimeInsideJson(FigureRow& row, const Cycle& c) {
  const TimePerPass& t = c.run.spent;
  const std::string inside = "us_per_pass_inside.";
  return row.Json(c.Path(inside + "serial_write"), Number(t.serialWrite, 2))
      .Json(c.Path(inside + "queued_count"), Number(t.queuedQuery, 2))
      .Json(c.Path(inside + "serial_read"), Number(t.serialRead, 2))
      .Json(c.Path(inside + "key_test"), Number(t.keyTest, 2))
      .Json(c.Path(inside + "key_poll"), Number(t.keyPoll, 2))
      .Json(c.Path(inside + "log_write"), Number(t.logWrite, 2))
      .Json(c.Path(inside + "sleep_overshoot"), Number(t.sleepOvershoot, 2));
}

void AddTimeInside(FigureTable& table, const Findings& f, const Cycles& cycles) {
  const double bareOvershoot = f.bare.spent.sleepOvershoot;
  for (const Cycle* c : {&cycles.idealOff, &cycles.idealOn}) {
    const TimePerPass& t = c->run.spent;
    AddTimeInsideJson(
        table.Line("us per pass inside write/FIONREAD/read, " + c->run.name,
                   Number(t.serialWrite, 1) + "/" + Number(t.queuedQuery, 1) + "/" + Number(t.serialRead, 1), "-", "-"),
        *c);
    table.Line("us per pass inside key poll/key read/log write, " + c->run.name,
               Number(t.keyPoll, 1) + "/" + Number(t.keyTest, 1) + "/" + Number(t.logWrite, 1), "-", "-");
    table.Line("sleep overshoot us per pass, " + c->run.name, Number(t.sleepOvershoot, 1), Number(bareOvershoot, 1),
               Ratio(t.sleepOvershoot, bareOvershoot));
  }
  AddTimeInsideJson(table.JsonOnly(), cycles.paced);
  for (const Cycle* c : cycles.Adapters()) AddTimeInsideJson(table.JsonOnly(), *c);
  table.JsonOnly().Json("bare.sleep_overshoot_us", Number(bareOvershoot, 2));
}

void AddMemory(FigureTable& table, const Findings& f, const Cycles& cycles) {
  table.Line("peak RSS KiB, this benchmark", std::to_string(f.benchMaxrssKib), "4096", Ratio(f.benchMaxrssKib, 4096))
      .Json("bench_maxrss_kib", std::to_string(f.benchMaxrssKib));
  FigureRow& growth = table.Line("RSS growth KiB in the cycle, first/later runs",
                                 std::to_string(f.idealOff.cycleRssGrowthKib) + "/" +
                                     std::to_string(std::max(f.idealOn.cycleRssGrowthKib, f.paced.cycleRssGrowthKib)),
                                 "0", "-");
  for (const Cycle* c : cycles.All())
    growth.Json(c->Path("cycle_rss_growth_kib"), std::to_string(c->run.cycleRssGrowthKib));
  const BinaryResult& binary = f.binary;
  table
      .Line("peak RSS KiB, stickbridge binary", std::to_string(binary.maxrssKib), "4096",
            Ratio(static_cast<double>(binary.maxrssKib), 4096))
      .Json("binary.maxrss_kib", std::to_string(binary.maxrssKib))
      .Json("binary.ran_until", "\"" + binary.stoppedAt + "\"")
      .Json("binary.exit", std::to_string(binary.exitCode));
}

}  // namespace

void AddFigureRows(FigureTable& table, const Findings& f) {
  const Cycles cycles = CyclesOf(f);
  table.JsonOnly().Json("passes", std::to_string(f.passes));
  AddPace(table, f, cycles);
  AddFeeding(table, f, cycles);
  AddAnswers(table, f, cycles);
  AddCpu(table, f, cycles);
  AddCpuRounds(table, f.cpu);
  AddAllocations(table, cycles);
  AddSystemCalls(table, f, cycles);
  AddLatency(table, f, cycles);
  AddTimeInside(table, f, cycles);
  AddMemory(table, f, cycles);
}

}  // namespace stickbridge::bench
