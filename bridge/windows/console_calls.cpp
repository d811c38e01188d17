#include "bridge/windows/console_calls.h"

#include "bridge/windows/console_pause.h"
#include "bridge/windows/power_throttling.h"
#include "bridge/windows/time_period.h"

namespace stickbridge {

Win32ConsoleCalls Win32ConsoleCalls::System() {
  return {::CreateWaitableTimerExW,
          ::SetWaitableTimer,
          ::WaitForMultipleObjects,
          ::CloseHandle,
          SystemTimeBeginPeriod,
          SystemTimeEndPeriod,
          ::Sleep,
          ::GetAsyncKeyState,
          ::SetConsoleCtrlHandler,
          ::CreateFileW,
          ::GetConsoleMode,
          ::SetConsoleMode,
          ::GetStdHandle,
          ::WriteConsoleW,
          ::FlushConsoleInputBuffer,
          SystemSetProcessInformation,
          SystemRunCommand,
          ::WriteFile};
}

}  // namespace stickbridge
