#pragma once

#include <cstdint>

#include "base/windows/windows_api.h"
#include "bridge/windows/console_calls.h"

namespace stickbridge {

// Windows 10 1803 and later know this flag of CreateWaitableTimerExW; the
// SDK headers of some compilers do not name it yet.
constexpr DWORD kHighResolutionTimerFlag = 0x00000002;
// A waitable timer counts in 100 ns units; a negative due time is relative.
constexpr LONGLONG kTimerUnitsPerMicrosecond = 10;

// The performance counter's time, in microseconds.
class CounterClock {
 public:
  CounterClock();
  std::int64_t NowMicroseconds() const;

 private:
  std::int64_t frequency_ = 1;
};

// Sets the waitable timer to signal once this long from now; false when
// the system refused. Calls holds setWaitableTimer.
template <typename Calls>
bool ArmTimer(const Calls& calls, HANDLE timer, std::int64_t microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -kTimerUnitsPerMicrosecond * microseconds;
  return calls.setWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

// A wait for the rest of a reply, too short for a stop to cut: on the fine
// timer where there is one (not null), else the nearest whole millisecond
// above. Calls holds setWaitableTimer, waitForMultipleObjects and sleep.
template <typename Calls>
void SleepFinely(const Calls& calls, HANDLE timer, int microseconds) {
  if (timer != nullptr && ArmTimer(calls, timer, microseconds) &&
      calls.waitForMultipleObjects(1, &timer, FALSE, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  calls.sleep(static_cast<DWORD>((microseconds + 999) / 1000));
}

// The clock of a run: the finest the system grants, held for the length of
// the run, since Sleep(10) on the default 15.6 ms tick would make every pass
// a whole tick or two. A high-resolution waitable timer (Windows 10 1803 and
// later); else timeBeginPeriod(1), given back at the run's end; else the
// tick. Time is read from the performance counter.
class Win32RunClock {
 public:
  enum class Kind {
    kSystemTick,            // nothing finer was granted
    kOneMillisecondPeriod,  // timeBeginPeriod(1) for the length of the run
    kHighResolutionTimer,   // a high-resolution waitable timer
  };

  explicit Win32RunClock(const Win32ConsoleCalls& calls) : calls_(calls) {}
  Win32RunClock(const Win32RunClock&) = delete;
  Win32RunClock& operator=(const Win32RunClock&) = delete;

  void Obtain();
  void GiveBack();
  // What the run in progress has, or the last one had.
  Kind Granted() const { return kind_; }

  std::int64_t NowMicroseconds() const { return counter_.NowMicroseconds(); }
  // A timed wait as fine as the clock, which wake cuts short.
  void WaitUnlessWoken(HANDLE wake, std::int64_t microseconds);
  // A wait too short for a stop request to cut.
  void SleepMicroseconds(int microseconds) { SleepFinely(calls_, timer_, microseconds); }

 private:
  bool WaitOnTimer(HANDLE wake, std::int64_t microseconds);

  const Win32ConsoleCalls calls_;
  Kind kind_ = Kind::kSystemTick;
  HANDLE timer_ = nullptr;
  bool periodRaised_ = false;
  const CounterClock counter_;
};

}  // namespace stickbridge
