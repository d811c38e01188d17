#pragma once

#include <cstdint>
#include <cstdio>

#include "base/windows/windows_api.h"
#include "bridge/console.h"

namespace stickbridge {

// The system calls behind the Windows console's clock, keys, console window
// and control events. The program uses the real ones; a test stands in its
// own to see which are made, in which order, and to refuse any of them.
struct Win32ConsoleCalls {
  HANDLE(WINAPI* createWaitableTimerExW)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
  BOOL(WINAPI* setWaitableTimer)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL);
  DWORD(WINAPI* waitForMultipleObjects)(DWORD, const HANDLE*, BOOL, DWORD);
  BOOL(WINAPI* closeHandle)(HANDLE);
  UINT(WINAPI* timeBeginPeriod)(UINT);
  UINT(WINAPI* timeEndPeriod)(UINT);
  VOID(WINAPI* sleep)(DWORD);
  SHORT(WINAPI* getAsyncKeyState)(int);
  BOOL(WINAPI* setConsoleCtrlHandler)(PHANDLER_ROUTINE, BOOL);
  HANDLE(WINAPI* createFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* getConsoleMode)(HANDLE, LPDWORD);
  BOOL(WINAPI* setConsoleMode)(HANDLE, DWORD);
  HANDLE(WINAPI* getStdHandle)(DWORD);
  BOOL(WINAPI* writeConsoleW)(HANDLE, const VOID*, DWORD, LPDWORD, LPVOID);
  BOOL(WINAPI* flushConsoleInputBuffer)(HANDLE);
  // Looked up at run time: systems before Windows 8 lack it.
  BOOL(WINAPI* setProcessInformation)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  // The runtime's system(), for the closing "pause".
  int (*runCommand)(const char*);

  static Win32ConsoleCalls System();
};

// Puts UTF-8 text on one of the standard streams so that it reads right.
// A console decodes the bytes a program writes with its output code page
// (437, 850, 1252... on real Windows, never UTF-8 by default), so text
// beyond ASCII, such as the system's own error texts or a path under
// C:\Users\José, goes to a console handle as UTF-16 through WriteConsoleW;
// a file or a pipe gets the UTF-8 bytes as they are. Whatever the stream
// still buffers goes first.
void WriteUtf8(const Win32ConsoleCalls& calls, DWORD standardHandle, std::FILE* stream, const char* text,
               std::size_t length);

// The console of a Windows program. ESC is read from the keyboard state, not
// from console input, so it counts whichever window has the focus.
//
// For the length of a run the console also:
// - sleeps on the finest clock the system grants, since Sleep(10) on the
//   default 15.6 ms tick would make every pass a whole tick or two;
// - switches the console window's QuickEdit off, since a click in it would
//   start a selection that blocks every write, and the poll cycle with it;
// - opts the process out of power throttling: Windows 11 runs a minimised or
//   hidden process on efficiency cores and ignores its timer-resolution
//   requests, and the pilot's console is in the background all the flight;
// - forgets an ESC pressed during the questions;
// - turns Ctrl+C, Ctrl+Break and closing the window into a stop request,
//   which the run honours at the end of its pass with the full teardown. A
//   close lets the process go only once the run has given everything back.
// Outside a run the system's own handling of those events stays, so Ctrl+C
// ends the program as it always did. The control events come on a thread of
// the system's; their state is the process's, so only one Win32Console may
// be in a run at a time.
class Win32Console : public StandardOutputConsole {
 public:
  // The clock a run's sleeps are measured on.
  enum class Clock {
    kSystemTick,            // nothing finer was granted
    kOneMillisecondPeriod,  // timeBeginPeriod(1) for the length of the run
    kHighResolutionTimer,   // a high-resolution waitable timer
  };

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
  void Pause() override;
  // The screen buffer's width, asked at each call (see console_width.h).
  int ColumnsWide() override;

  // The clock of the run in progress, or of the last one.
  Clock RunClock() const { return clock_; }

 private:
  void ObtainFineClock();
  void GiveBackFineClock();
  void SwitchOffQuickEdit();
  void RestoreConsoleMode();
  void SetPowerThrottling(ULONG controlMask);
  void FlushConsoleInput();
  bool WaitOnTimer(HANDLE stop, std::int64_t microseconds);
  void WaitForStop(HANDLE stop, std::int64_t microseconds);

  const Win32ConsoleCalls calls_;
  bool inRun_ = false;
  Clock clock_ = Clock::kSystemTick;
  HANDLE timer_ = nullptr;
  bool periodRaised_ = false;
  HANDLE consoleInput_ = INVALID_HANDLE_VALUE;
  DWORD savedInputMode_ = 0;
  std::int64_t counterFrequency_ = 1;
};

}  // namespace stickbridge
