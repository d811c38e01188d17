/*
 * Clears QuickEdit on the console's input buffer and later puts the found mode back; consoleInput_
 * stays open between the two only when a switch was made, so Restore otherwise returns at once.
 */
#include "bridge/windows/quick_edit.h"

namespace stickbridge {

void QuickEditSwitch::SwitchOff() {
  consoleInput_ = calls_.createFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (consoleInput_ == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // QuickEdit's bit is taken from a mode only together with the extended
  // flag.
  const bool switched = calls_.getConsoleMode(consoleInput_, &mode) && (mode & ENABLE_QUICK_EDIT_MODE) != 0 &&
                        calls_.setConsoleMode(consoleInput_, (mode | ENABLE_EXTENDED_FLAGS) & ~ENABLE_QUICK_EDIT_MODE);
  // Also taken when QuickEdit was already off: no handle is kept, and Restore leaves the console's
  // mode alone.
  if (!switched) {
    calls_.closeHandle(consoleInput_);
    consoleInput_ = INVALID_HANDLE_VALUE;
    return;
  }
  savedInputMode_ = mode;
}

void QuickEditSwitch::Restore() {
  if (consoleInput_ == INVALID_HANDLE_VALUE) return;
  calls_.setConsoleMode(consoleInput_, savedInputMode_ | ENABLE_EXTENDED_FLAGS);
  calls_.closeHandle(consoleInput_);
  consoleInput_ = INVALID_HANDLE_VALUE;
}

}  // namespace stickbridge
