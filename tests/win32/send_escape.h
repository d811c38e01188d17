// Presses or releases ESC through the system's input queue, as a user's
// keyboard would, so GetAsyncKeyState sees it in every program of the Wine
// server.
#pragma once

#include <windows.h>

inline bool SendEscape(bool down) {
  INPUT input = {};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = VK_ESCAPE;
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  return SendInput(1, &input, sizeof input) == 1;
}
