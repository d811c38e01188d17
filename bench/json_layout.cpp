#include <algorithm>
#include <string>
#include <vector>

#include "bench/cycles.h"
#include "bench/report_rows.h"

namespace stickbridge::bench {

Cycles CyclesOf(const Findings& f) {
  return {{f.idealOff, "ideal_logging_off"},
          {f.idealOn, "ideal_logging_on"},
          {f.paced, "paced_logging_off"},
          {f.adapter1ms, "adapter_1ms_logging_off"},
          {f.adapter16ms, "adapter_16ms_logging_off"}};
}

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

// The order of the JSON line: the measures beside the cycle, then one object
// per cycle run, then memory, the verdicts and the benchmark's own health.
std::vector<std::string> JsonLayoutOf(const Cycles& cycles) {
  std::vector<std::string> layout;
  Append(layout, "", "passes");
  Append(layout, "bare", "passes_per_second pass_period_ms cpu_us_per_pass sleeps_per_pass sleep_overshoot_us");
  Append(layout, "floor", "cpu_us_per_pass passes_per_second");
  Append(layout, "cpu_rounds", "rounds passes_each bare_us_per_pass floor_us_per_pass cycle_us_per_pass cycle_ratio");
  Append(layout, "pty_handover_ms", "median p99 max slower_than_a_pass");
  for (const Cycle* c : cycles.All()) {
    const std::string& run = c->key;
    Append(layout, run, "passes passes_per_second pace_ratio pass_period_ms fed first_fed_pass");
    Append(layout, run, "fed_share_after_first fed_share_all stale_reports cpu_us_per_pass cpu_ratio");
    Append(layout, run, "new_per_pass malloc_per_pass");
    Append(layout, run + ".syscalls_per_pass",
           "serial_write queued_count serial_read key_test key_poll sleep log_write joystick_write other");
    Append(layout, run, "syscalls_exact wait_steps_per_pass");
    Append(layout, run + ".latency_ms", "median p99 max");
    Append(layout, run + ".us_per_pass_inside",
           "serial_write queued_count serial_read key_test key_poll log_write sleep_overshoot");
    Append(layout, run + ".queued_answers", "none part one_reply more");
    Append(layout, run + ".answer_ms", "median p99 max late");
    Append(layout, run, "cycle_rss_growth_kib violations");
  }
  Append(layout, "", "bench_maxrss_kib");
  Append(layout, "binary", "maxrss_kib ran_until exit");
  Append(layout, "", "verdicts healthy");
  return layout;
}

}  // namespace

std::vector<std::string> JsonLayout(const Findings& f) { return JsonLayoutOf(CyclesOf(f)); }

}  // namespace stickbridge::bench
