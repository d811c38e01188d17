#include "bridge/system.h"

#include "base/windows/windows_api.h"
#include "bridge/windows/console.h"
#include "feeder/windows/vjoy_driver.h"
#include "serial/windows/serial_port.h"

namespace stickbridge {

// The console is the first thing the program asks of the platform, so this
// is where the process stops looking in the current folder and on PATH for
// any library loaded by name from here on.
std::unique_ptr<Console> MakeSystemConsole() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  return std::make_unique<Win32Console>();
}

std::unique_ptr<SerialPort> MakeSystemSerialPort() { return std::make_unique<Win32SerialPort>(); }

std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver() { return std::make_unique<VJoyDriver>(); }

}  // namespace stickbridge
