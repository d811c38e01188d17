#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace stickbridge {

// What the notification-area icon tells of a run in the background, read
// from the lines the run prints and from the count of reports fed; the run
// writes it, the icon's thread reads it, and neither waits for the other.
class RunStatus {
 public:
  enum class State { kStarting, kWaiting, kRunning, kLost, kCentred };

  explicit RunStatus(std::string portName) : portName_(std::move(portName)) {}

  // One whole line of the run's, without its line break.
  void Line(const std::string& line);
  // One report reached the joystick.
  void Fed() { fed_.fetch_add(1, std::memory_order_relaxed); }

  State Current() const { return state_.load(std::memory_order_relaxed); }
  unsigned long FedSoFar() const { return fed_.load(std::memory_order_relaxed); }
  const std::string& PortName() const { return portName_; }

 private:
  const std::string portName_;
  std::atomic<State> state_{State::kStarting};
  std::atomic<unsigned long> fed_{0};
};

// The icon's tooltip for a state; fedPerSecond is what a running one shows.
// It fits the notification area's 127 characters.
std::wstring TooltipText(RunStatus::State state, const std::string& portName, unsigned long fedPerSecond);

}  // namespace stickbridge
