/*
 * Samples the clock, CPU time, peak memory and counters at both ends of a run's measured passes,
 * and holds passes to a time grid. Begin switches the call counter on last and End switches it off
 * first, so the window's own readings stay out of the call counts.
 */
#include "bench/measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench/allocation_count.h"

namespace stickbridge::bench {
namespace {

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double ThreadCpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// VmHWM of this process in KiB, read without allocating.
long PeakResidentKib() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* line = std::strstr(text, "VmHWM:");
  return line == nullptr ? -1 : std::strtol(line + 6, nullptr, 10);
}

}  // namespace

void Window::Begin() {
  started = true;
  startPeakKib = PeakResidentKib();
  startCpu = ThreadCpuSeconds();
  ResetNewCount();
  startNs = MonotonicNs();
  CallCountBegin();
}

void Window::End() {
  CallCountEnd();
  endNs = MonotonicNs();
  endCpu = ThreadCpuSeconds();
  newCallsSeen = NewCount();
  counts = *CallCountsOfThisThread();
  endPeakKib = PeakResidentKib();
  ended = true;
}

void SleepOutPass(std::uint64_t passStartNs) {
  const std::uint64_t end = passStartNs + kPassNs;
  const timespec until = {static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
  // The deadline is absolute, so after a signal the same call resumes the sleep without
  // lengthening it; a deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // The rank is ceil(fraction x n), less one for the index: 0.95 of 10 values gives ceil(9.5) - 1
  // = 9, the largest. The minimum keeps the index inside the values.
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(fraction * values.size())) - 1);
  return values[fraction <= 0 ? 0 : index];
}

}  // namespace stickbridge::bench
