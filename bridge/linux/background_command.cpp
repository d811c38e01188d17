#include "bridge/background.h"

namespace stickbridge {

// The options are refused before a command could be asked for.
bool BackgroundCommandsAvailable() { return false; }

int RunBackgroundCommand(const CommandLine&) { return 2; }

}  // namespace stickbridge
