#pragma once

#include "bridge/options.h"

namespace stickbridge {

// The background program's run: the bridge with the line's settings on the
// background console, its log and its icon, until Quit, --stop or the end
// of the session; the exit status as a run with options has it.
int RunInBackground(const CommandLine& line);

}  // namespace stickbridge
