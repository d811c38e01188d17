/*
 * Picks the Windows implementations behind the console, serial port and joystick driver
 * interfaces, each call handing its caller a new object to own.
 */
#include "bridge/system.h"

#include "bridge/windows/console.h"
#include "feeder/windows/vjoy_driver.h"
#include "serial/windows/serial_port.h"

namespace stickbridge {

std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<Win32Console>(); }

std::unique_ptr<SerialPort> MakeSystemSerialPort() { return std::make_unique<Win32SerialPort>(); }

std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver() { return std::make_unique<VJoyDriver>(); }

}  // namespace stickbridge
