#pragma once

#include <cstdint>
#include <cstdio>

#include "base/windows/windows_api.h"
#include "bridge/console.h"
#include "bridge/windows/console_calls.h"
#include "bridge/windows/console_output.h"
#include "bridge/windows/console_text.h"
#include "bridge/windows/quick_edit.h"
#include "bridge/windows/run_clock.h"

namespace stickbridge {

// The console of a Windows program. ESC is read from the keyboard state, not
// from console input, so it counts whichever window has the focus.
//
// For the length of a run the console also:
// - sleeps on the finest clock the system grants (run_clock.h);
// - switches the console window's QuickEdit off (quick_edit.h);
// - opts the process out of power throttling (power_throttling.h);
// - forgets an ESC pressed during the questions;
// - turns Ctrl+C, Ctrl+Break and closing the window into a stop request
//   (console_events.h),
//   which the run honours at the end of its pass with the full teardown. A
//   close lets the process go only once the run has given everything back.
//   (Logging off and shutting down send a console program that loads
//   user32, as this one does for GetAsyncKeyState, no event at all: Windows
//   delivers those two to services only.)
// From the first run on no write waits for standard output or error (see
// Win32ConsoleOutput), and the end of the program gives what waits a second.
// Outside a run the system's own handling of those events stays, so Ctrl+C
// ends the program as it always did. The control events come on a thread of
// the system's; their state is the process's, so only one Win32Console may
// be in a run at a time.
class Win32Console : public Console {
 public:
  // The clock a run's sleeps are measured on.
  using Clock = Win32RunClock::Kind;

  explicit Win32Console(const Win32ConsoleCalls& calls = Win32ConsoleCalls::System());
  ~Win32Console() override;
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  void BeginRun() override;
  void EndRun() override;
  bool EscPressed() override;
  bool StopRequested() override;
  void Sleep(int milliseconds) override;
  void SleepUntil(std::int64_t microseconds) override;
  std::int64_t NowMicroseconds() override;
  void SleepMicroseconds(int microseconds) override;
  void Write(const char* text, std::size_t length) override;
  void WriteError(const char* text, std::size_t length) override;
  bool TryWrite(const char* text, std::size_t length) override;
  void Pause() override;
  // The screen buffer's width, asked at each call (see console_width.h).
  int ColumnsWide() override;

  // The clock of the run in progress, or of the last one.
  Clock RunClock() const { return clock_.Granted(); }

 private:
  const Win32ConsoleCalls calls_;
  bool inRun_ = false;
  Win32RunClock clock_;
  QuickEditSwitch quickEdit_;
  Win32ConsoleOutput output_;
};

}  // namespace stickbridge
