#include <iostream>

#include "bridge/bridge_run.h"
#include "bridge/dialogue.h"
#include "bridge/system.h"

int main() {
  using namespace stickbridge;
  OpenMissingStandardStreams();
  const std::unique_ptr<Console> console = MakeSystemConsole();
  const BridgeSettings settings = AskSettings(std::cin, *console);
  Print(*console, "Starting...\n\n");
  {
    const std::unique_ptr<SerialPort> port = MakeSystemSerialPort();
    const std::unique_ptr<JoystickDriver> driver = MakeSystemJoystickDriver();
    RunBridge(settings.portName, settings.deviceId, settings.disableLogging, {*console, *port, *driver});
  }
  Print(*console, "Closing down...\n\n");
  console->Pause();
  return 0;
}
