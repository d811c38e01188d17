#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge_run.h"
#include "bridge/dialogue.h"
#include "serial/port_name.h"

namespace stickbridge {

// What the program was asked to do by its command line.
struct CommandLine {
  enum class Action { kRun, kListPorts, kHelp, kVersion, kUsageError };

  Action action = Action::kRun;
  // True when none of the settings was given: the dialogue asks for all
  // three, as it does without arguments.
  bool askSettings = true;
  // The settings, with the dialogue's defaults for those not given.
  std::string portName = ComName(kDefaultPortNumber);
  std::int32_t deviceId = kDefaultDeviceId;
  bool disableLogging = false;
  bool pauseAtEnd = true;
  RunOptions runOptions;
  // Where the run is traced (--trace); empty for no trace.
  std::string tracePath;
  // For a usage error: the reason, in one line without its line break.
  std::string error;
};

// Reads the arguments after the program's name. A port is a number n (COMn),
// COMn, or, where the platform takes them, a path starting with '/'.
CommandLine ParseCommandLine(int argc, const char* const* argv, bool portPathsAllowed);

// The options, one per line, for --help and after a usage error.
const char* UsageText();

// "stickbridge <version>", the version the build was made from.
const char* VersionText();

}  // namespace stickbridge
