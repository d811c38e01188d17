#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "bridge/console.h"
#include "bridge/system_console.h"

namespace stickbridge {

namespace {

constexpr int kEscapeKey = 0x1B;

// The console of a Windows program. ESC is read from the keyboard state, not
// from console input, so it counts whichever window has the focus, and the
// run needs no console mode of its own.
class Win32Console : public StandardOutputConsole {
 public:
  void BeginRun() override {}
  void EndRun() override {}
  bool EscPressed() override { return GetAsyncKeyState(kEscapeKey) != 0; }
  bool StopRequested() override { return false; }
  void Sleep(int milliseconds) override { ::Sleep(static_cast<DWORD>(milliseconds)); }
  void Pause() override {
    // The shell's own text goes straight to the console handle; anything
    // still in our buffer would land after it.
    std::fflush(stdout);
    std::system("pause");
  }
};

}  // namespace

std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<Win32Console>(); }

}  // namespace stickbridge
