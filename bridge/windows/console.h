#pragma once

#include "bridge/console.h"

namespace stickbridge {

// The console of a Windows program. ESC is read from the keyboard state, not
// from console input, so it counts whichever window has the focus, and the
// run needs no console mode of its own.
class Win32Console : public StandardOutputConsole {
 public:
  void BeginRun() override {}
  void EndRun() override {}
  bool EscPressed() override;
  bool StopRequested() override { return false; }
  void Sleep(int milliseconds) override;
  void Pause() override;
};

}  // namespace stickbridge
