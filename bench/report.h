#pragma once

// The benchmark's report: the table of figures, one PASS/MISS line per
// target, and as its last line one JSON object with every figure.

#include "bench/runs.h"

namespace stickbridge::bench {

struct Findings {
  int passes = 0;
  RunResult bare, floor;
  Handover handover;
  RunResult idealOff, idealOn, paced;
  // Behind a modelled USB serial adapter, 0.5 ms turnaround: in low-latency
  // mode (1 ms) and at the adapter's default (16 ms).
  RunResult adapter1ms, adapter16ms;
  CpuRounds cpu;
  long benchMaxrssKib = 0;
  BinaryResult binary;
  bool healthy = false;
};

void PrintReport(const Findings& findings);

}  // namespace stickbridge::bench
