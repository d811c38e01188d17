#include "bridge/windows/console_pause.h"

#include <cstdlib>

#include "bridge/windows/console_events.h"

namespace stickbridge {

namespace {

// The run reads no console input, so every key typed during it (ESC
// itself, when the console had the focus) is still queued, and "pause"
// would take the first of them and close the window before the teardown
// could be read.
void FlushConsoleInput(const Win32ConsoleCalls& calls) {
  const HANDLE input = calls.createFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;
  calls.flushConsoleInputBuffer(input);
  calls.closeHandle(input);
}

}  // namespace

int SystemRunCommand(const char* command) { return std::system(command); }

void PauseForAKey(const Win32ConsoleCalls& calls) {
  FlushConsoleInput(calls);
  calls.setConsoleCtrlHandler(OnControlEventAtPause, TRUE);
  calls.runCommand("pause");
  calls.setConsoleCtrlHandler(OnControlEventAtPause, FALSE);
}

}  // namespace stickbridge
