#include "bridge/windows/power_throttling.h"

#include "base/windows/library_function.h"

namespace stickbridge {

namespace {

// A mechanism in the control mask with its bit clear in the state mask is
// off for this process; an empty control mask gives them all back to the
// system. A system that does not know the class or the mechanism refuses,
// and keeps its default: nothing to do about that.
void SetPowerThrottling(SetProcessInformationFunction set, ULONG controlMask) {
  PROCESS_POWER_THROTTLING_STATE state = {};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = controlMask;
  state.StateMask = 0;
  set(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

}  // namespace

BOOL WINAPI SystemSetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS kind, LPVOID information,
                                        DWORD size) {
  static const SetProcessInformationFunction function = [] {
    SetProcessInformationFunction found = nullptr;
    FindLibraryFunction(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation", found);
    return found;
  }();
  if (function == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(process, kind, information, size);
}

// Each mechanism in a call of its own: Windows 10 does not know the timer
// resolution's and refuses a call that names it, which would take the
// execution speed's opt-out down with it.
void OptOutOfPowerThrottling(SetProcessInformationFunction set) {
  SetPowerThrottling(set, PROCESS_POWER_THROTTLING_EXECUTION_SPEED);
  SetPowerThrottling(set, PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION);
}

void GiveBackPowerThrottling(SetProcessInformationFunction set) { SetPowerThrottling(set, 0); }

}  // namespace stickbridge
