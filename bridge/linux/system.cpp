/*
 * Picks the Linux classes behind the console, serial port and joystick interfaces; the caller owns
 * each.
 */
#include "bridge/system.h"

#include <unistd.h>

#include "bridge/linux/console.h"
#include "feeder/linux/uinput_driver.h"
#include "serial/linux/serial_port.h"

namespace stickbridge {

// Relies on main calling OpenMissingStandardStreams first, so a port opened later doesn't get
// descriptor 0.
std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<LinuxConsole>(STDIN_FILENO); }

std::unique_ptr<SerialPort> MakeSystemSerialPort() { return std::make_unique<LinuxSerialPort>(); }

std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver() {
  return std::make_unique<UinputDriver>(MakeLibevdevKernel());
}

}  // namespace stickbridge
