#include <cstdio>
#include <iostream>
#include <string>

#include "bridge/bridge_run.h"
#include "bridge/dialogue.h"
#include "bridge/options.h"
#include "bridge/system.h"
#include "serial/port_list.h"

namespace stickbridge {

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCouldNotStart = 1;
constexpr int kExitUsage = 2;

// The run as the command line set it up, and how it ended. Settings not
// given on the command line are asked for, as without arguments.
RunOutcome Run(CommandLine line) {
  const std::unique_ptr<Console> console = MakeSystemConsole();
  if (line.askSettings) {
    const BridgeSettings settings = AskSettings(std::cin, *console);
    line.portName = settings.portName;
    line.deviceId = settings.deviceId;
    line.disableLogging = settings.disableLogging;
  }
  // A view in place needs a terminal to draw on; a log gets a line a second.
  if (line.runOptions.view == RunOptions::LiveView::kInPlace && !StandardOutputIsTerminal()) {
    line.runOptions.view = RunOptions::LiveView::kLinePerSecond;
  }
  Print(*console, "Starting...\n\n");
  RunOutcome outcome;
  {
    const std::unique_ptr<SerialPort> port = MakeSystemSerialPort();
    const std::unique_ptr<JoystickDriver> driver = MakeSystemJoystickDriver();
    outcome = RunBridge(line.portName.c_str(), line.deviceId, line.disableLogging, {*console, *port, *driver},
                        line.runOptions);
  }
  Print(*console, "Closing down...\n\n");
  if (line.pauseAtEnd) console->Pause();
  return outcome;
}

}  // namespace

}  // namespace stickbridge

int main(int argc, char** argv) {
  using namespace stickbridge;
  OpenMissingStandardStreams();
  // Without arguments the program is what it always was: the questions,
  // the run, the wait for a key, and 0 whatever happened.
  if (argc <= 1) {
    Run(CommandLine{});
    return kExitStopped;
  }
  const CommandLine line = ParseCommandLine(argc, argv, PortNamesMayBePaths());
  switch (line.action) {
    case CommandLine::Action::kUsageError:
      std::fprintf(stderr, "stickbridge: %s\n%s", line.error.c_str(), UsageText());
      return kExitUsage;
    case CommandLine::Action::kHelp:
      std::fputs(UsageText(), stdout);
      return kExitStopped;
    case CommandLine::Action::kVersion:
      std::fputs(VersionText(), stdout);
      return kExitStopped;
    case CommandLine::Action::kListPorts:
      std::fputs(FormatPortList(ListSerialPorts()).c_str(), stdout);
      return kExitStopped;
    case CommandLine::Action::kRun:
      break;
  }
  return Run(line) == RunOutcome::kStopped ? kExitStopped : kExitCouldNotStart;
}
