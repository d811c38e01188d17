#pragma once

#include <memory>

#include "bridge/console.h"
#include "feeder/joystick_driver.h"
#include "serial/serial_port.h"

namespace stickbridge {

// What the platform the program was built for supplies: the console on the
// process's own standard streams, its serial port and its joystick driver.
// Each platform defines all three in its bridge/<platform>/system.cpp.
std::unique_ptr<Console> MakeSystemConsole();
std::unique_ptr<SerialPort> MakeSystemSerialPort();
std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver();

}  // namespace stickbridge
