#pragma once

#include <string>
#include <vector>

#include "bridge/run_settings.h"

namespace stickbridge {

// What the program was asked to do by its command line.
struct CommandLine {
  // The last four are the commands of a bridge that runs on its own in the
  // background from logon; only Windows has them.
  enum class Action { kRun, kListPorts, kHelp, kVersion, kUsageError, kAutostart, kNoAutostart, kBackground, kStop };

  Action action = Action::kRun;
  // True when none of the settings was given: the dialogue asks for all
  // three, as it does without arguments.
  bool askSettings = true;
  // The run's settings, with the dialogue's defaults for those not given.
  RunSettings settings;
  bool pauseAtEnd = true;
  // The run options given, as the program writes them itself (never the
  // arguments as typed), for a command line that starts the same run later.
  std::vector<std::string> runArguments;
  // Where the run is traced (--trace); empty for no trace.
  std::string tracePath;
  // For a usage error: the reason, in one line without its line break.
  std::string error;
};

// Reads the arguments after the program's name. A port is a number n (COMn),
// COMn, or, where the platform takes them, a path starting with '/'. The
// background commands (--autostart, --no-autostart, --background, --stop)
// are refused where the platform has none.
CommandLine ParseCommandLine(int argc, const char* const* argv, bool portPathsAllowed,
                             bool backgroundCommandsAllowed = false);

// The options, one per line, for --help and after a usage error.
const char* UsageText();

// "stickbridge <version>", the version the build was made from.
const char* VersionText();

}  // namespace stickbridge
