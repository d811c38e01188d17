#pragma once

// What every run measures with: the window over its whole passes, the pass
// sleep, and a percentile.

#include <cstdint>
#include <vector>

#include "bench/call_count.h"

namespace stickbridge::bench {

constexpr int kPassMilliseconds = 10;
constexpr std::uint64_t kPassNs = kPassMilliseconds * 1000000ULL;
// The 2000 ms settle before the first poll is outside every figure; a short
// one keeps each run from costing two extra seconds.
constexpr int kSettleMilliseconds = 100;

// What is measured between the first pass's sleep and the last pass's key
// test: whole passes only, with the run's set-up and teardown left out.
struct Window {
  bool started = false;
  bool ended = false;
  std::uint64_t startNs = 0, endNs = 0;
  double startCpu = 0, endCpu = 0;
  long startPeakKib = 0, endPeakKib = 0;
  std::uint64_t newCallsSeen = 0;
  CallCounts counts = {};

  void Begin();
  void End();
  double WallSeconds() const { return static_cast<double>(endNs - startNs) / 1e9; }
  double CpuSeconds() const { return endCpu - startCpu; }
};

// One pass's sleep, made with the same call as the console's: until 10 ms
// after the pass began, on CLOCK_MONOTONIC (MonotonicNs). Passes keep to a
// 10 ms grid, as the cycle's do, when each begins where the last was to end.
void SleepOutPass(std::uint64_t passStartNs);

// The value at this fraction of the sorted values (nearest rank); NAN for none.
double Percentile(std::vector<double> values, double fraction);

}  // namespace stickbridge::bench
