#pragma once

#include "bridge/options.h"

namespace stickbridge {

// The commands of a bridge that runs on its own from logon, with no console
// (--autostart, --no-autostart, --background, --stop). Windows has them; on
// Linux the user service does their job, and the options are refused.
// Defined in bridge/<platform>/background_command.cpp.
bool BackgroundCommandsAvailable();

// Does one of them; the program's exit status.
int RunBackgroundCommand(const CommandLine& line);

}  // namespace stickbridge
