// Presses and releases ESC through the system's input queue, as a user
// would, for a stickbridge running in the same Wine server. The key stays
// down long enough for several poll passes to see it, and the "pressed
// since the last call" bit, which every program of the server shares, is
// cleared before returning so the next run starts with ESC untouched.
#include <windows.h>

#include "tests/win32/send_escape.h"

int main() {
  if (!SendEscape(true)) return 1;
  Sleep(200);
  if (!SendEscape(false)) return 1;
  GetAsyncKeyState(VK_ESCAPE);
  return 0;
}
