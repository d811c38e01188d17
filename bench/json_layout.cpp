#include <algorithm>
#include <string>
#include <vector>

#include "bench/report_rows.h"

namespace stickbridge::bench {

namespace {

// Appends the paths of these members (named one after the other, with a
// space between) of an object; "" is the outermost one.
void Append(std::vector<std::string>& layout, const std::string& object, const std::string& members) {
  std::size_t begin = 0;
  for (std::size_t end; begin < members.size(); begin = end + 1) {
    end = std::min(members.find(' ', begin), members.size());
    layout.push_back((object.empty() ? "" : object + ".") + members.substr(begin, end - begin));
  }
}

}  // namespace

// The order of the JSON line: the measures beside the cycle, then one object
// per cycle run, then memory, the verdicts and the benchmark's own health.
std::vector<std::string> JsonLayout(const Findings& f) {
  std::vector<std::string> layout;
  Append(layout, "", "passes");
  Append(layout, "bare", "passes_per_second pass_period_ms sleeps_per_pass cpu_us_per_pass");
  Append(layout, "floor", "cpu_us_per_pass passes_per_second whole_replies");
  Append(layout, "cpu_rounds", "rounds passes_each bare_us_per_pass floor_us_per_pass cycle_us_per_pass cycle_ratio");
  Append(layout, "pty_handover_ms", "median p99 max slower_than_a_pass");
  for (const RunResult& cycle : f.cycles) {
    const std::string run = cycle.model->key;
    Append(layout, run, "passes exchange_ms");
    Append(layout, run + ".latency_ms", "p50 p95 p99");
    Append(layout, run, "fed first_fed_pass fed_share fed_late longest_gap_ms");
    if (cycle.model->fault != Fault::kNone) {
      Append(layout, run, "faults");
      Append(layout, run + ".fault_cost", "worst mean");
    }
    Append(layout, run, "passes_per_second pass_period_ms cpu_us_per_pass");
    Append(layout, run + ".syscalls_per_pass",
           "serial_write queued_count wait serial_read key_poll key_test sleep nanosleep log_write joystick_write "
           "other all");
    Append(layout, run, "syscalls_exact new_per_pass malloc_per_pass cycle_rss_growth_kib violations");
  }
  Append(layout, "", "bench_maxrss_kib");
  Append(layout, "binary", "maxrss_kib ran_until exit");
  Append(layout, "", "verdicts healthy");
  return layout;
}

}  // namespace stickbridge::bench
