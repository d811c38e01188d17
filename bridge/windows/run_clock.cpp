#include "bridge/windows/run_clock.h"

// After windows.h: only its constants are used; winmm is loaded at run time.
#include <mmsystem.h>

namespace stickbridge {

namespace {

// Windows 10 1803 and later know this flag; the SDK headers of some
// compilers do not name it yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;
constexpr UINT kFinePeriodMilliseconds = 1;
// A waitable timer counts in 100 ns units; a negative due time is relative.
constexpr LONGLONG kTimerUnitsPerMicrosecond = 10;

}  // namespace

Win32RunClock::Win32RunClock(const Win32ConsoleCalls& calls) : calls_(calls) {
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) counterFrequency_ = frequency.QuadPart;
}

void Win32RunClock::Obtain() {
  timer_ = calls_.createWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  if (timer_ != nullptr) {
    kind_ = Kind::kHighResolutionTimer;
  } else if (calls_.timeBeginPeriod(kFinePeriodMilliseconds) == TIMERR_NOERROR) {
    kind_ = Kind::kOneMillisecondPeriod;
    periodRaised_ = true;
  } else {
    kind_ = Kind::kSystemTick;
  }
}

void Win32RunClock::GiveBack() {
  if (timer_ != nullptr) {
    calls_.closeHandle(timer_);
    timer_ = nullptr;
  }
  if (periodRaised_) {
    calls_.timeEndPeriod(kFinePeriodMilliseconds);
    periodRaised_ = false;
  }
}

std::int64_t Win32RunClock::NowMicroseconds() const {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const std::int64_t seconds = counter.QuadPart / counterFrequency_;
  const std::int64_t rest = counter.QuadPart % counterFrequency_;
  return seconds * 1000000 + rest * 1000000 / counterFrequency_;
}

void Win32RunClock::WaitUnlessWoken(HANDLE wake, std::int64_t microseconds) {
  if (timer_ != nullptr && WaitOnTimer(wake, microseconds)) return;
  calls_.waitForMultipleObjects(1, &wake, FALSE, static_cast<DWORD>((microseconds + 999) / 1000));
}

// On the fine timer where the run has one, else the nearest whole
// millisecond above.
void Win32RunClock::SleepMicroseconds(int microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(microseconds) * kTimerUnitsPerMicrosecond;
  if (timer_ != nullptr && calls_.setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
      calls_.waitForMultipleObjects(1, &timer_, FALSE, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  calls_.sleep(static_cast<DWORD>((microseconds + 999) / 1000));
}

bool Win32RunClock::WaitOnTimer(HANDLE wake, std::int64_t microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -kTimerUnitsPerMicrosecond * microseconds;
  if (!calls_.setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) return false;
  const HANDLE handles[] = {wake, timer_};
  return calls_.waitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_FAILED;
}

}  // namespace stickbridge
