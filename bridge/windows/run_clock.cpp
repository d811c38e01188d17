/*
 * Reads time from the performance counter and waits by the finest means Obtain got: a
 * high-resolution timer, a raised 1 ms period or the plain tick. WaitUnlessWoken falls back to a
 * millisecond timeout when there is no timer or it fails. GiveBack releases what Obtain took but
 * leaves kind_ for Granted.
 */
#include "bridge/windows/run_clock.h"

// After windows.h: only its constants are used; winmm is loaded at run time.
#include <mmsystem.h>

namespace stickbridge {

namespace {

constexpr UINT kFinePeriodMilliseconds = 1;

}  // namespace

CounterClock::CounterClock() {
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) frequency_ = frequency.QuadPart;
}

std::int64_t CounterClock::NowMicroseconds() const {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  // Whole seconds are split off so that the multiplication does not overflow: at 10000000 counts a
  // second, 25000001 counts are 2 seconds and a rest of 5000001, together 2500000 microseconds.
  const std::int64_t seconds = counter.QuadPart / frequency_;
  const std::int64_t rest = counter.QuadPart % frequency_;
  return seconds * 1000000 + rest * 1000000 / frequency_;
}

void Win32RunClock::Obtain() {
  timer_ = calls_.createWaitableTimerExW(nullptr, nullptr, kHighResolutionTimerFlag, TIMER_ALL_ACCESS);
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

void Win32RunClock::WaitUnlessWoken(HANDLE wake, std::int64_t microseconds) {
  if (timer_ != nullptr && WaitOnTimer(wake, microseconds)) return;
  // Rounded up, so that a wait under a millisecond does not become 0: 1500 gives 2, 1000 gives 1.
  calls_.waitForMultipleObjects(1, &wake, FALSE, static_cast<DWORD>((microseconds + 999) / 1000));
}

bool Win32RunClock::WaitOnTimer(HANDLE wake, std::int64_t microseconds) {
  if (!ArmTimer(calls_, timer_, microseconds)) return false;
  const HANDLE handles[] = {wake, timer_};
  return calls_.waitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_FAILED;
}

}  // namespace stickbridge
