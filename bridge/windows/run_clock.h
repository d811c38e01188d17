#pragma once

#include <cstdint>

#include "base/windows/windows_api.h"
#include "bridge/windows/console_calls.h"

namespace stickbridge {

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

  explicit Win32RunClock(const Win32ConsoleCalls& calls);
  Win32RunClock(const Win32RunClock&) = delete;
  Win32RunClock& operator=(const Win32RunClock&) = delete;

  void Obtain();
  void GiveBack();
  // What the run in progress has, or the last one had.
  Kind Granted() const { return kind_; }

  std::int64_t NowMicroseconds() const;
  // A timed wait as fine as the clock, which wake cuts short.
  void WaitUnlessWoken(HANDLE wake, std::int64_t microseconds);
  // A wait too short for a stop request to cut.
  void SleepMicroseconds(int microseconds);

 private:
  bool WaitOnTimer(HANDLE wake, std::int64_t microseconds);

  const Win32ConsoleCalls calls_;
  Kind kind_ = Kind::kSystemTick;
  HANDLE timer_ = nullptr;
  bool periodRaised_ = false;
  std::int64_t counterFrequency_ = 1;
};

}  // namespace stickbridge
