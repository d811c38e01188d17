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

int RunInBackground(const CommandLine& line) {
  const std::wstring folder = LogFolder();
  if (folder.empty()) return ExitStatus(RunOutcome::kCouldNotStart);
  LogFile log(Win32LogCalls::System(), folder);
  SystemError cause;
  if (!log.Open(cause)) return ExitStatus(RunOutcome::kCouldNotStart);

  const StopListener stop;
  RunStatus status(line.settings.portName);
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
    outcome = RunBridge(line.settings, {console, *port, counted});
  }
  Print(console, "Closing down...\n\n");
  return ExitStatus(outcome);
}

}  // namespace stickbridge
