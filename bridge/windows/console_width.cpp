#include "bridge/windows/console_width.h"

namespace stickbridge {

Win32ConsoleWidthCalls Win32ConsoleWidthCalls::System() { return {::GetStdHandle, ::GetConsoleScreenBufferInfo}; }

int ConsoleColumns(const Win32ConsoleWidthCalls& calls) {
  const HANDLE output = calls.getStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return 0;
  CONSOLE_SCREEN_BUFFER_INFO buffer = {};
  if (!calls.getConsoleScreenBufferInfo(output, &buffer)) return 0;
  return buffer.dwSize.X > 0 ? buffer.dwSize.X : 0;
}

}  // namespace stickbridge
