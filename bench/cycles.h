#pragma once

#include <array>
#include <string>

#include "bench/report.h"

namespace stickbridge::bench {

// A cycle run, with the name of its object in the JSON line.
struct Cycle {
  const RunResult& run;
  std::string key;

  std::string Path(const std::string& figure) const { return key + "." + figure; }
};

struct Cycles {
  Cycle idealOff, idealOn, paced, adapter1ms, adapter16ms;
  std::array<const Cycle*, 5> All() const { return {&idealOff, &idealOn, &paced, &adapter1ms, &adapter16ms}; }
  std::array<const Cycle*, 2> Adapters() const { return {&adapter1ms, &adapter16ms}; }
};

// The cycle runs of the findings, with their JSON names.
Cycles CyclesOf(const Findings& f);

}  // namespace stickbridge::bench
