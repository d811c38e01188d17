#pragma once

#include "base/windows/windows_api.h"
#include "bridge/windows/console_calls.h"

namespace stickbridge {

// The console window's QuickEdit, off for the length of a run: a click in
// the window would start a selection that blocks every write, and the poll
// cycle with it. The console's own input buffer is switched, wherever
// standard input was redirected; a program without a console window has none
// and nothing to switch.
class QuickEditSwitch {
 public:
  explicit QuickEditSwitch(const Win32ConsoleCalls& calls) : calls_(calls) {}
  QuickEditSwitch(const QuickEditSwitch&) = delete;
  QuickEditSwitch& operator=(const QuickEditSwitch&) = delete;

  void SwitchOff();
  // Puts back the mode SwitchOff found; nothing when it switched nothing.
  void Restore();

 private:
  const Win32ConsoleCalls calls_;
  HANDLE consoleInput_ = INVALID_HANDLE_VALUE;
  DWORD savedInputMode_ = 0;
};

}  // namespace stickbridge
