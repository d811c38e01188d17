/*
 * Supplies the real Windows functions as a table of calls, which WithOpen copies before replacing
 * the open.
 */
#include "serial/windows/serial_calls.h"

namespace stickbridge {

Win32SerialCalls Win32SerialCalls::System() {
  // Filled by position, in the fields' order: GetCommState and SetCommState share a type, so
  // swapping them would still compile.
  return {::CreateFileA,
          ::GetCommState,
          ::SetCommState,
          ::SetCommTimeouts,
          ::ReadFile,
          ::WriteFile,
          ::DeviceIoControl,
          ::GetOverlappedResult,
          ::CancelIoEx,
          ::CreateEventW,
          ::CreateWaitableTimerExW,
          ::SetWaitableTimer,
          ::WaitForMultipleObjects,
          ::Sleep,
          ::QueryDosDeviceW};
}

}  // namespace stickbridge
