#pragma once

// The benchmark's report: the table of figures, one PASS/MISS line per
// target, and as its last line one JSON object with every figure.

#include "bench/runs.h"

namespace stickbridge::bench {

struct Findings {
  int passes = 0;
  RunResult bare, floor;
  Handover handover;
  // One run of the poll cycle per controller model, in the report's order.
  std::vector<RunResult> cycles;
  CpuRounds cpu;
  long benchMaxrssKib = 0;
  BinaryResult binary;
  bool healthy = false;
};

void PrintReport(const Findings& findings);

}  // namespace stickbridge::bench
