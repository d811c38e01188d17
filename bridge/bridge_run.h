#pragma once

#include <cstdint>

#include "bridge/console.h"
#include "feeder/joystick_driver.h"
#include "serial/serial_port.h"

namespace stickbridge {

class RunTrace;

// What one run talks to: the console, the controller's serial port and the
// joystick driver.
struct BridgePlatform {
  Console& console;
  SerialPort& port;
  JoystickDriver& driver;
};

// What a run may do beyond the questions' three settings.
struct RunOptions {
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
  // Where each pass of the poll cycle is traced, if anywhere.
  RunTrace* trace = nullptr;
};

// How a run ended, for the program's exit status.
enum class RunOutcome {
  kStopped,       // by ESC or a stop signal
  kCouldNotStart  // no driver, no device or no port
};

// One whole run: attach the joystick, open the port, greet the controller,
// then poll and feed it until ESC (or a stop signal), and give everything
// back in order: the port first, then the joystick. A port lost on the way
// is waited for, and the run goes on on it when it is back.
RunOutcome RunBridge(const char* portName, std::int32_t deviceId, bool disableLogging, const BridgePlatform& platform,
                     const RunOptions& options = {});

}  // namespace stickbridge
