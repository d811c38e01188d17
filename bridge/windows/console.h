#pragma once

#include "bridge/console.h"

namespace stickbridge {

// The console of a Windows program. ESC is read from the keyboard state, not
// from console input, so it counts whichever window has the focus, and the
// run needs no console mode of its own.
class Win32Console : public StandardOutputConsole {
 public:
  Win32Console();
  ~Win32Console() override;
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  void BeginRun() override {}
  void EndRun() override {}
  bool EscPressed() override;
  bool StopRequested() override { return false; }
  void Sleep(int milliseconds) override;
  std::int64_t NowMicroseconds() override;
  void SleepMicroseconds(int microseconds) override;
  void Pause() override;

 private:
  // A timer that keeps to fractions of a millisecond, where Windows has one
  // (Windows 10 1803 on); null where it has not. Sleep keeps only to the
  // system's timer tick, often 15.6 ms.
  void* fineTimer_ = nullptr;
  std::int64_t counterFrequency_ = 1;
};

}  // namespace stickbridge
