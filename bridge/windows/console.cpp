#include "bridge/windows/console.h"

#include <cstdio>
#include <cstdlib>

#include "base/windows/windows_api.h"

namespace stickbridge {

namespace {

constexpr int kEscapeKey = 0x1B;

}  // namespace

bool Win32Console::EscPressed() { return GetAsyncKeyState(kEscapeKey) != 0; }

void Win32Console::Sleep(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

void Win32Console::Pause() {
  // The shell's own text goes straight to the console handle; anything
  // still in our buffer would land after it.
  std::fflush(stdout);
  std::system("pause");
}

}  // namespace stickbridge
