#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "serial/linux/serial_port.h"
#include "tests/support/controller_sim.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {

// The real serial port on the simulator's pty, for a run in this process on
// the scripted clock. The bridge's wait for arriving bytes is where the
// controller answers what was sent since its last answer; the simulator puts
// its answers in the input queue before it returns, so whatever is not
// queued then never comes in this wait, and the clock moves on by the whole
// wait, as if the bridge had waited that long. A run is then deterministic
// and never waits for real.
class SteppedPort : public LinuxSerialPort {
 public:
  SteppedPort(std::string deviceFolder, std::string sysRoot, ControllerSim& controller, ScriptedConsole& clock)
      : LinuxSerialPort(std::move(deviceFolder), std::move(sysRoot)), controller_(controller), clock_(clock) {}

  std::size_t Write(const std::uint8_t* bytes, std::size_t count) override {
    sentSinceAnswer_ = true;
    return LinuxSerialPort::Write(bytes, count);
  }

  bool AwaitBytes(int timeoutMicroseconds) override {
    ++waits;
    if (answerInWait && sentSinceAnswer_) {
      sentSinceAnswer_ = false;
      controller_.Step();
    }
    if (onWait) onWait(waits);
    const bool ready = LinuxSerialPort::AwaitBytes(0);
    if (!ready) {
      clock_.nowMicroseconds += timeoutMicroseconds + emptyWaitOverrunMicroseconds;
      waitedMicroseconds.push_back(timeoutMicroseconds);
    }
    return ready;
  }

  // Set by the test: false for a test that steps the controller itself (in
  // the console's sleeps: a controller slower than a pass), whose replies
  // then land after their pass has given up on them.
  bool answerInWait = true;
  // Set by the test: what happens in a wait (1 = the first), after the
  // controller has answered and before the queue is looked at.
  std::function<void(int)> onWait;
  // Set by the test: how much longer than asked a wait that finds nothing
  // lasts, as a driver's time-out on a coarse system tick does.
  int emptyWaitOverrunMicroseconds = 0;
  // Seen by the test: how many waits there were, and how long each that
  // found nothing lasted on the clock.
  int waits = 0;
  std::vector<int> waitedMicroseconds;

 private:
  ControllerSim& controller_;
  ScriptedConsole& clock_;
  bool sentSinceAnswer_ = false;
};

}  // namespace stickbridge::testing
