#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "bridge/background.h"
#include "bridge/bridge_run.h"
#include "bridge/dialogue.h"
#include "bridge/options.h"
#include "bridge/run_trace.h"
#include "bridge/run_view.h"
#include "bridge/system.h"
#include "bridge/trace_file.h"
#include "serial/port_list.h"

namespace stickbridge {

namespace {

constexpr int kExitStopped = ExitStatus(RunOutcome::kStopped);
constexpr int kExitCouldNotStart = ExitStatus(RunOutcome::kCouldNotStart);
constexpr int kExitUsage = 2;

// The trace --trace asked for, opened before anything is asked so that a
// path that cannot be written ends the program at once, with the cause on
// standard error; none when none was asked for.
bool StartTrace(Console& console, const std::string& path, std::unique_ptr<RunTrace>& trace) {
  if (path.empty()) return true;
  SystemError cause;
  std::unique_ptr<TraceFile> file = OpenTraceFile(path, cause);
  if (file == nullptr) {
    PrintNotice(console, "--trace: cannot write the trace to \"" + path + "\"");
    PrintCause(console, cause);
    return false;
  }
  trace = std::make_unique<RunTrace>(std::move(file));
  return true;
}

// A trace the file stopped taking is incomplete, and says where it ends.
void FinishTrace(Console& console, RunTrace* trace) {
  if (trace == nullptr) return;
  const SystemError& failure = trace->Finish();
  if (!failure.IsSet()) return;
  PrintNotice(console, "the trace stopped early, at the failure below");
  PrintCause(console, failure);
}

// The run as the command line set it up, and how it ended. Settings not
// given on the command line are asked for, as without arguments.
RunOutcome Run(CommandLine line) {
  const std::unique_ptr<Console> console = MakeSystemConsole();
  std::unique_ptr<RunTrace> trace;
  if (!StartTrace(*console, line.tracePath, trace)) return RunOutcome::kCouldNotStart;
  RunSettings& settings = line.settings;
  if (line.askSettings) AskSettings(std::cin, *console, settings);
  // A view in place needs a terminal to draw on; a log gets a line a second.
  if (settings.view == RunSettings::LiveView::kInPlace && !StandardOutputIsTerminal()) {
    settings.view = RunSettings::LiveView::kLinePerSecond;
  }
  Print(*console, "Starting...\n\n");
  RunOutcome outcome;
  {
    const std::unique_ptr<SerialPort> port = MakeSystemSerialPort();
    const std::unique_ptr<JoystickDriver> driver = MakeSystemJoystickDriver();
    std::optional<RunView> view;
    if (settings.view != RunSettings::LiveView::kOff) view.emplace(*console, settings.view);
    outcome = RunBridge(settings, {*console, *port, *driver}, {view ? &*view : nullptr, trace.get()});
  }
  FinishTrace(*console, trace.get());
  Print(*console, "Closing down...\n\n");
  if (line.pauseAtEnd) console->Pause();
  return outcome;
}

// Prints what -h, -V or -l asked for: 0 once all of it is written, 1 with
// the cause on standard error when it could not be (a full disk, a closed
// pipe), so that a script never takes a lost text for a printed one.
int PrintAnswer(const std::string& text) {
  errno = 0;
  WriteStandardText(stdout, text);
  if (!std::ferror(stdout) && std::fflush(stdout) == 0) return kExitStopped;
  const int failure = errno;
  std::fprintf(stderr, "stickbridge: could not write to standard output: %s\n",
               failure != 0 ? std::strerror(failure) : "write failed");
  return kExitCouldNotStart;
}

}  // namespace

}  // namespace stickbridge

int main(int argc, char** argv) {
  using namespace stickbridge;
  StartProcess();
  // Without arguments the program is what it always was: the questions,
  // the run, the wait for a key, and 0 whatever happened.
  if (argc <= 1) {
    Run(CommandLine{});
    return kExitStopped;
  }
  const CommandLine line = ParseCommandLine(argc, argv, PortNamesMayBePaths(), BackgroundCommandsAvailable());
  switch (line.action) {
    case CommandLine::Action::kUsageError:
      WriteStandardText(stderr, "stickbridge: " + line.error + "\n" + UsageText());
      return kExitUsage;
    case CommandLine::Action::kHelp:
      return PrintAnswer(UsageText());
    case CommandLine::Action::kVersion:
      return PrintAnswer(VersionText());
    case CommandLine::Action::kListPorts:
      return PrintAnswer(FormatPortList(ListSerialPorts()));
    case CommandLine::Action::kAutostart:
    case CommandLine::Action::kNoAutostart:
    case CommandLine::Action::kBackground:
    case CommandLine::Action::kStop:
      return RunBackgroundCommand(line);
    case CommandLine::Action::kRun:
      break;
  }
  return ExitStatus(Run(line));
}
