#pragma once

#include <cstdint>

#include "base/text_output.h"
#include "bridge/console.h"
#include "bridge/run_settings.h"
#include "feeder/joystick_driver.h"
#include "feeder/joystick_feeder.h"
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

// The poll cycle's pass: one poll, its reply and a test of ESC.
constexpr std::int64_t kPassMicroseconds = 10000;

// How a run ended, for the program's exit status.
enum class RunOutcome {
  kStopped,       // by ESC or a stop signal
  kCouldNotStart  // no driver, no device or no port
};

// The program's exit status for a run that ended so: 0 stopped, 1 could
// not start.
constexpr int ExitStatus(RunOutcome outcome) { return outcome == RunOutcome::kStopped ? 0 : 1; }

// Where the link is: polled, waited for at the start, or lost and waited
// for.
enum class LinkState { kRunning, kWaiting, kLost };

// What one pass of the cycle did, as it tells its watcher.
struct PassReport {
  // A pass that polled; else one of the wait for the port.
  bool polled = false;
  // It fed at least one whole reply.
  bool fed = false;
  // One of its reads took bytes that were not a whole reply.
  bool droppedRead = false;
};

// What watches a run from beside its cycle, such as the live view: the
// cycle tells it of every change of the link and of every pass, once the
// failsafe has looked at it, and it tells the cycle nothing back. It is
// the text output the run prints through, so that it can keep a line of
// its own apart from the run's: the run's last lines, the port closed and
// the joystick let go, take that line off the screen before the console
// leaves its run mode. It neither allocates nor waits in a pass.
class RunWatcher : public TextOutput {
 public:
  virtual void LinkChanged(LinkState state) = 0;
  // A pass ended; joystick holds the values it leaves on the joystick.
  virtual void Passed(const PassReport& pass, const FedValues& joystick) = 0;
};

// What follows a run from beside its cycle, each only when asked for: a
// watcher (the live view) and the trace of every pass for a field report.
struct RunFollowers {
  RunWatcher* watcher = nullptr;
  RunTrace* trace = nullptr;
};

// One whole run: attach the joystick, open the port, greet the controller,
// then poll and feed it until ESC (or a stop signal), and give everything
// back in order: the port first, then the joystick. A port lost on the way
// is waited for, and the run goes on on it when it is back. Without a
// watcher the run prints straight to the console.
RunOutcome RunBridge(const RunSettings& settings, const BridgePlatform& platform, const RunFollowers& followers = {});

}  // namespace stickbridge
