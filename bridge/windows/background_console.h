#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/windows/unique_handle.h"
#include "base/windows/windows_api.h"
#include "bridge/console.h"
#include "bridge/windows/log_file.h"
#include "bridge/windows/run_clock.h"
#include "bridge/windows/run_status.h"

namespace stickbridge {

// The clock calls of the background console. The program uses the real
// ones; a test stands in its own to see the waits.
struct Win32BackgroundCalls {
  HANDLE(WINAPI* createWaitableTimerExW)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
  BOOL(WINAPI* setWaitableTimer)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL);
  DWORD(WINAPI* waitForMultipleObjects)(DWORD, const HANDLE*, BOOL, DWORD);
  BOOL(WINAPI* closeHandle)(HANDLE);
  VOID(WINAPI* sleep)(DWORD);
  // Looked up at run time: systems before Windows 8 lack it.
  BOOL(WINAPI* setProcessInformation)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

  static Win32BackgroundCalls System();
};

// What ends a background run from outside it: the icon's Quit, the end of
// the session. Called from their thread; the run's own never waits on it.
class RunStopper {
 public:
  virtual ~RunStopper() = default;
  virtual void RequestStop() = 0;
  // Waits until the run has given the port and the joystick back, or for
  // at most this long; false when the time ran out first.
  virtual bool WaitUntilGivenBack(DWORD milliseconds) = 0;
};

// The console of a bridge that runs in the background, with no console
// window: its lines go to the log (and tell the icon the run's state), it
// has no key to watch and never pauses, and its stop is the icon's Quit,
// the session's end, or --stop (the user's stop event). Its passes sleep on
// a high-resolution timer where the system has one, and the process opts
// out of power throttling for the run, which Windows 11 would otherwise
// apply to a process without a window in the foreground.
class BackgroundConsole : public Console, public RunStopper {
 public:
  BackgroundConsole(LogFile& log, RunStatus& status, HANDLE userStopEvent,
                    const Win32BackgroundCalls& calls = Win32BackgroundCalls::System());
  ~BackgroundConsole() override;
  BackgroundConsole(const BackgroundConsole&) = delete;
  BackgroundConsole& operator=(const BackgroundConsole&) = delete;

  void Write(const char* text, std::size_t length) override;
  void WriteError(const char* text, std::size_t length) override { Write(text, length); }
  void BeginRun() override;
  void EndRun() override;
  bool EscPressed() override { return false; }
  bool KeyWatchNeedsPasses() override { return false; }
  bool StopRequested() override { return stopSeen_.load(std::memory_order_relaxed); }
  void Sleep(int milliseconds) override;
  void SleepUntil(std::int64_t microseconds) override;
  std::int64_t NowMicroseconds() override;
  void SleepMicroseconds(int microseconds) override;
  void Pause() override {}

  void RequestStop() override;
  bool WaitUntilGivenBack(DWORD milliseconds) override;

 private:
  void Wait(std::int64_t microseconds);

  LogFile& log_;
  RunStatus& status_;
  const HANDLE userStop_;
  const Win32BackgroundCalls calls_;
  const UniqueHandle ownStop_;
  const UniqueHandle givenBack_;
  std::atomic<bool> stopSeen_{false};
  bool inRun_ = false;
  HANDLE timer_ = nullptr;
  const CounterClock counter_;
  std::mutex lineMutex_;
  std::string line_;
};

}  // namespace stickbridge
