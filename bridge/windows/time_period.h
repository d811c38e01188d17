#pragma once

#include "base/windows/windows_api.h"

namespace stickbridge {

// winmm's timeBeginPeriod and timeEndPeriod, for the run's fallback clock:
// the library is loaded from the system's own folder at the first call, so
// only on a system that refuses the high-resolution timer, and the program
// needs no DLL beyond the core system's at start. Without it they answer
// TIMERR_NOCANDO.
UINT WINAPI SystemTimeBeginPeriod(UINT period);
UINT WINAPI SystemTimeEndPeriod(UINT period);

}  // namespace stickbridge
