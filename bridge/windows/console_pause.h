#pragma once

#include "bridge/windows/console_calls.h"

namespace stickbridge {

// The runtime's system(), which the closing wait runs "pause" with.
int SystemRunCommand(const char* command);

// The closing wait: the shell's "pause", with the keys typed during the run
// forgotten first and Ctrl+C or Ctrl+Break taken as a key. Whatever the
// program still had to write must be out before it.
void PauseForAKey(const Win32ConsoleCalls& calls);

}  // namespace stickbridge
