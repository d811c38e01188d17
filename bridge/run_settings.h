#pragma once

#include <cstdint>
#include <string>

#include "serial/port_name.h"

namespace stickbridge {

// What the dialogue takes for an answer below 1, and so the settings a
// command line that does not give them takes too.
constexpr std::int32_t kDefaultPortNumber = 3;
constexpr std::int32_t kDefaultDeviceId = 1;

// Everything a run is set up with: the three the dialogue asks for, then
// what only options give. The command line fills it in and the dialogue
// fills in its three; the cycle and the view read it.
struct RunSettings {
  // The controller's port, as RunBridge opens it: "COMn" or a device path.
  std::string portName = ComName(kDefaultPortNumber);
  std::int32_t deviceId = kDefaultDeviceId;
  // No line for each report.
  bool disableLogging = false;

  // A port that is missing or cannot be opened at the start is waited for,
  // as one lost in the run is, instead of ending the run.
  bool waitForPort = false;

  // A live view of the run in place of the line for each report: one line
  // rewritten in place on a terminal, or a line a second for a log.
  enum class LiveView { kOff, kInPlace, kLinePerSecond };
  LiveView view = LiveView::kOff;
  // After this long without a whole reply the joystick is centred, once;
  // 0 holds the last values however long the silence.
  int failsafeMilliseconds = 0;
  // The axes are written over the driver's whole range.
  bool fullRange = false;
};

}  // namespace stickbridge
