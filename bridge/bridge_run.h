#pragma once

#include <cstdint>

#include "bridge/console.h"
#include "feeder/joystick_driver.h"
#include "serial/serial_port.h"

namespace stickbridge {

// What one run talks to: the console, the controller's serial port and the
// joystick driver.
struct BridgePlatform {
  Console& console;
  SerialPort& port;
  JoystickDriver& driver;
};

// One whole run: attach the joystick, open the port, greet the controller,
// then poll and feed it until ESC (or a stop signal), and give everything
// back in order: the port first, then the joystick.
void RunBridge(const char* portName, std::int32_t deviceId, bool disableLogging, const BridgePlatform& platform);

}  // namespace stickbridge
