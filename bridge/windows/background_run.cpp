#include "bridge/windows/background_run.h"

#include "bridge/bridge_run.h"
#include "bridge/system.h"
#include "bridge/windows/background_console.h"
#include "bridge/windows/counting_driver.h"
#include "bridge/windows/log_file.h"
#include "bridge/windows/run_status.h"
#include "bridge/windows/stop_request.h"
#include "bridge/windows/tray_icon.h"

namespace stickbridge {

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCouldNotStart = 1;

}  // namespace

int RunInBackground(const CommandLine& line) {
  const std::wstring folder = LogFolder();
  if (folder.empty()) return kExitCouldNotStart;
  LogFile log(Win32LogCalls::System(), folder);
  SystemError cause;
  if (!log.Open(cause)) return kExitCouldNotStart;

  const StopListener stop;
  RunStatus status(line.portName);
  BackgroundConsole console(log, status, stop.Event());
  RunOutcome outcome;
  {
    // The icon goes before the closing line: a run that could not start
    // leaves none behind.
    TrayIcon icon(status, console, console, log.Path());
    icon.Start();
    Print(console, "Starting...\n\n");
    const std::unique_ptr<SerialPort> port = MakeSystemSerialPort();
    const std::unique_ptr<JoystickDriver> driver = MakeSystemJoystickDriver();
    CountingDriver counted(*driver, status);
    outcome = RunBridge(line.portName.c_str(), line.deviceId, line.disableLogging, {console, *port, counted},
                        line.runOptions);
  }
  Print(console, "Closing down...\n\n");
  return outcome == RunOutcome::kStopped ? kExitStopped : kExitCouldNotStart;
}

}  // namespace stickbridge
