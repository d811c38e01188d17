/*
 * Runs the poll cycle over the real console and joystick driver while recording what it does. The
 * console's first SleepUntil begins the measured window and its last key test ends it. Its pass
 * number stamps each report the driver stores, so it must outlive the driver.
 */
#include "bench/seams.h"

#include <unistd.h>

#include "bench/call_count.h"

namespace stickbridge::bench {

BenchConsole::BenchConsole(int keyFd, int outputFd, int passes, Window& window)
    : LinuxConsole(keyFd), outputFd_(outputFd), passes_(passes), window_(window) {}

void BenchConsole::Write(const char* text, std::size_t length) {
  // A line lost on /dev/null changes no figure.
  (void)!write(outputFd_, text, length);
}

// With passes_ at 10, the tenth test ends the window and reports ESC, so the window spans nine
// whole passes.
bool BenchConsole::EscPressed() {
  const bool pressed = LinuxConsole::EscPressed();
  if (++keyTests_ < passes_) return pressed;
  if (!window_.ended) window_.End();
  return true;
}

void BenchConsole::Sleep(int) { LinuxConsole::Sleep(kSettleMilliseconds); }

void BenchConsole::SleepUntil(std::int64_t microseconds) {
  if (!window_.started) window_.Begin();
  LinuxConsole::SleepUntil(microseconds);
  ++pass_;
}

bool CountingKernel::WriteEvents(const input_event*, std::size_t count) {
  if (CallCountActive()) {
    ++writes;
    if (count != 6) ++oddBatches;
  }
  return true;
}

// kernel_ is declared before inner_, so it is set before inner_ takes ownership.
BenchDriver::BenchDriver(const BenchConsole& console, std::size_t capacity)
    : console_(console),
      kernel_(new CountingKernel),
      inner_(std::unique_ptr<UinputKernel>(kernel_), "stickbridge-bench-" + std::to_string(getpid())) {
  reports.reserve(capacity);
}

bool BenchDriver::SetAxis(int deviceId, Axis axis, std::int32_t value) {
  if (axis == Axis::X) x_ = value;
  if (axis == Axis::Y) y_ = value;
  return inner_.SetAxis(deviceId, axis, value);
}

// X 1345 and Y 1002 give 345 + 2000, reply 2345.
bool BenchDriver::SetButton(int deviceId, unsigned button, bool pressed) {
  const bool taken = inner_.SetButton(deviceId, button, pressed);
  const std::uint64_t now = MonotonicNs();
  // The reply's sequence number rides in X and Y (see SequencedReply).
  const long sequence = (x_ - 1000) + 1000 * (y_ - 1000);
  // Stopping at the reserved capacity keeps push_back from allocating inside the window.
  if (reports.size() < reports.capacity()) {
    reports.push_back({static_cast<std::uint32_t>(sequence), static_cast<std::uint32_t>(console_.Pass()), now,
                       CallCountActive() != 0});
  } else {
    ++overflow;
  }
  return taken;
}

}  // namespace stickbridge::bench
