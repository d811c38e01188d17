#include <cstdio>
#include <string>
#include <vector>

#include "base/windows/win32_error.h"
#include "bridge/background.h"
#include "bridge/system.h"
#include "bridge/windows/autostart.h"
#include "bridge/windows/command_text.h"
#include "bridge/windows/launcher.h"
#include "bridge/windows/log_file.h"
#include "bridge/windows/stop_request.h"

namespace stickbridge {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
// --stop's wait for the bridges to end. A bridge gives everything back in
// a fraction of a second (about 0.1 s under Wine), well inside the 3 s
// --stop promises; on a machine too busy for that it is waited for a while
// longer rather than reported as still running while it is ending.
constexpr int kStopPatienceMilliseconds = 10000;

// Standard output and standard error, as the console shows them.
class StandardStreams : public TextOutput {
 public:
  void Write(const char* text, std::size_t length) override { WriteStandardText(stdout, std::string(text, length)); }
  void WriteError(const char* text, std::size_t length) override {
    std::fflush(stdout);
    WriteStandardText(stderr, std::string(text, length));
  }
};

int Failed(const SystemError& cause) {
  StandardStreams streams;
  PrintCause(streams, cause);
  return kExitFailed;
}

// The background program's command line for these run options.
std::wstring BackgroundCommandLine(const std::wstring& program, const std::vector<std::string>& runArguments) {
  std::vector<std::string> arguments = {"--background"};
  arguments.insert(arguments.end(), runArguments.begin(), runArguments.end());
  return CommandLineOf(program, arguments);
}

int Autostart(const CommandLine& line) {
  SystemError cause;
  const std::wstring program = BackgroundProgramPath(Win32LaunchCalls::System(), cause);
  if (program.empty()) return Failed(cause);
  const std::wstring command = BackgroundCommandLine(program, line.runArguments);
  cause = RegisterAutostart(Win32RegistryCalls::System(), command);
  if (cause.IsSet()) return Failed(cause);
  WriteStandardText(stdout, "Registered to start at logon: " + Utf8FromWide(command.c_str()) + "\n");
  return kExitDone;
}

int NoAutostart() {
  SystemError cause;
  switch (RemoveAutostart(Win32RegistryCalls::System(), cause)) {
    case AutostartRemoval::kRemoved:
      WriteStandardText(stdout, "Removed the start at logon\n");
      return kExitDone;
    case AutostartRemoval::kNotRegistered:
      WriteStandardText(stdout, "No start at logon was registered\n");
      return kExitDone;
    case AutostartRemoval::kFailed:
      break;
  }
  return Failed(cause);
}

int Background(const CommandLine& line) {
  SystemError cause;
  const std::wstring program = BackgroundProgramPath(Win32LaunchCalls::System(), cause);
  if (program.empty()) return Failed(cause);
  cause = StartDetached(Win32LaunchCalls::System(), BackgroundCommandLine(program, line.runArguments));
  if (cause.IsSet()) return Failed(cause);
  WriteStandardText(stdout,
                    "Started in the background; its log: " + Utf8FromWide(LogFolder().c_str()) + "\\stickbridge.log\n");
  return kExitDone;
}

int Stop() {
  switch (RequestStop(Win32StopCalls::System(), kStopPatienceMilliseconds)) {
    case StopResult::kStopped:
      WriteStandardText(stdout, "Stopped the bridge running in the background\n");
      return kExitDone;
    case StopResult::kNoneRunning:
      WriteStandardText(stdout, "No bridge is running in the background\n");
      return kExitFailed;
    case StopResult::kNotAllowed:
      WriteStandardText(stdout,
                        "A bridge runs in the background that this --stop may not end: it was started as "
                        "administrator, so give --stop as administrator too\n");
      return kExitFailed;
    case StopResult::kStillRunning:
      break;
  }
  WriteStandardText(stdout, "The bridge running in the background was asked to stop, but has not ended yet\n");
  return kExitFailed;
}

}  // namespace

bool BackgroundCommandsAvailable() { return true; }

int RunBackgroundCommand(const CommandLine& line) {
  switch (line.action) {
    case CommandLine::Action::kAutostart:
      return Autostart(line);
    case CommandLine::Action::kNoAutostart:
      return NoAutostart();
    case CommandLine::Action::kBackground:
      return Background(line);
    case CommandLine::Action::kStop:
      return Stop();
    default:
      return kExitFailed;
  }
}

}  // namespace stickbridge
