// Presses and releases ESC through the system's input queue, as a user
// would, for a stickbridge running in the same Wine server. The key stays
// down long enough for several poll passes to see it, and the "pressed
// since the last call" bit, which every program of the server shares, is
// cleared before returning so the next run starts with ESC untouched.
#include <windows.h>

namespace {

bool SendEscape(bool down) {
  INPUT input = {};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = VK_ESCAPE;
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  return SendInput(1, &input, sizeof input) == 1;
}

}  // namespace

int main() {
  if (!SendEscape(true)) return 1;
  Sleep(200);
  if (!SendEscape(false)) return 1;
  GetAsyncKeyState(VK_ESCAPE);
  return 0;
}
