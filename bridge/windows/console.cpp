#include "bridge/windows/console.h"

// After windows.h: only its constants are used; winmm is loaded at run time.
#include <mmsystem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/windows/unique_handle.h"
#include "bridge/windows/console_width.h"

namespace stickbridge {

namespace {

constexpr int kEscapeKey = 0x1B;
// Windows 10 1803 and later know this flag; the SDK headers of some
// compilers do not name it yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;
constexpr UINT kFinePeriodMilliseconds = 1;
// After a close event the system ends the process 5 s later at the latest;
// the run gets most of that to give everything back.
constexpr DWORD kCloseGraceMilliseconds = 4000;
// How long the closing wait gives the run's text still queued to go out.
constexpr DWORD kPauseDrainMilliseconds = 1000;
// A waitable timer counts in 100 ns units; a negative due time is relative.
constexpr LONGLONG kTimerUnitsPerMicrosecond = 10;

// What a control event, on a thread of the system's, shares with the run on
// the main thread: the request itself, an event that cuts the run's sleep
// short, and one the run sets once it has given the port and the joystick
// back. The process has one, as it has one set of control handlers.
class RunStop {
 public:
  static RunStop& OfProcess() {
    static RunStop stop;
    return stop;
  }

  void Begin() {
    requested_ = false;
    if (wake_.IsOpen()) ResetEvent(wake_.Get());
    if (givenBack_.IsOpen()) ResetEvent(givenBack_.Get());
    inRun_ = true;
  }
  void End() {
    inRun_ = false;
    if (givenBack_.IsOpen()) SetEvent(givenBack_.Get());
  }
  // False outside a run, where the event is not ours to take.
  bool Request() {
    if (!inRun_) return false;
    requested_ = true;
    if (wake_.IsOpen()) SetEvent(wake_.Get());
    return true;
  }
  bool Requested() const { return requested_; }
  HANDLE Wake() const { return wake_.Get(); }
  void WaitUntilGivenBack() const {
    if (givenBack_.IsOpen()) WaitForSingleObject(givenBack_.Get(), kCloseGraceMilliseconds);
  }

 private:
  RunStop()
      : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), givenBack_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  std::atomic<bool> inRun_{false};
  std::atomic<bool> requested_{false};
  const UniqueHandle wake_;
  const UniqueHandle givenBack_;
};

// winmm, for the fallback clock: loaded from the system's own folder, and
// only on a system that refuses the high-resolution timer, so the program
// needs no DLL beyond the core system's at start.
class TimePeriodLibrary {
 public:
  using Function = UINT(WINAPI*)(UINT);

  static TimePeriodLibrary& OfProcess() {
    static TimePeriodLibrary library;
    return library;
  }
  UINT Begin(UINT period) const { return begin_ != nullptr ? begin_(period) : TIMERR_NOCANDO; }
  UINT End(UINT period) const { return end_ != nullptr ? end_(period) : TIMERR_NOCANDO; }

 private:
  TimePeriodLibrary() : library_(LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (library_ == nullptr) return;
    begin_ = Find("timeBeginPeriod");
    end_ = Find("timeEndPeriod");
    if (begin_ == nullptr || end_ == nullptr) begin_ = end_ = nullptr;
  }
  ~TimePeriodLibrary() {
    if (library_ != nullptr) FreeLibrary(library_);
  }
  TimePeriodLibrary(const TimePeriodLibrary&) = delete;
  TimePeriodLibrary& operator=(const TimePeriodLibrary&) = delete;

  Function Find(const char* name) const {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library_, name)));
  }

  const HMODULE library_;
  Function begin_ = nullptr;
  Function end_ = nullptr;
};

UINT WINAPI SystemTimeBeginPeriod(UINT period) { return TimePeriodLibrary::OfProcess().Begin(period); }
UINT WINAPI SystemTimeEndPeriod(UINT period) { return TimePeriodLibrary::OfProcess().End(period); }

// SetProcessInformation, where the system has it (Windows 8 and later; the
// power throttling class from Windows 10 1709 on).
BOOL WINAPI SystemSetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS kind, LPVOID information,
                                        DWORD size) {
  using Function = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  static const Function function = reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation")));
  if (function == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(process, kind, information, size);
}

int RunCommand(const char* command) { return std::system(command); }

// Ctrl+C or Ctrl+Break at the closing wait. On Windows the event goes to
// every process of the console: cmd's "pause" ends as on a key, and a
// process without a handler of its own is ended by the system with
// STATUS_CONTROL_C_EXIT (0xC000013A) instead of its own exit status. Taken
// here, it ends the wait as a key does.
BOOL WINAPI OnControlEventAtPause(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// Only asks; the poll cycle stays on its one thread and stops itself. After
// Ctrl+C or Ctrl+Break the process goes on; after a close it ends as soon as
// this returns, so it returns only once the run is over (or out of time).
// The logoff and shutdown events are left alone: Windows sends them to
// services only, never to a console program that loads user32 (this one
// does, for GetAsyncKeyState), so there is no such event to take.
BOOL WINAPI OnControlEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  RunStop& stop = RunStop::OfProcess();
  if (!stop.Request()) return FALSE;
  if (event == CTRL_CLOSE_EVENT) stop.WaitUntilGivenBack();
  return TRUE;
}

}  // namespace

Win32ConsoleCalls Win32ConsoleCalls::System() {
  return {::CreateWaitableTimerExW,
          ::SetWaitableTimer,
          ::WaitForMultipleObjects,
          ::CloseHandle,
          SystemTimeBeginPeriod,
          SystemTimeEndPeriod,
          ::Sleep,
          ::GetAsyncKeyState,
          ::SetConsoleCtrlHandler,
          ::CreateFileW,
          ::GetConsoleMode,
          ::SetConsoleMode,
          ::GetStdHandle,
          ::WriteConsoleW,
          ::FlushConsoleInputBuffer,
          SystemSetProcessInformation,
          RunCommand,
          ::WriteFile};
}

Win32Console::Win32Console(const Win32ConsoleCalls& calls) : calls_(calls), output_(calls) {
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) counterFrequency_ = frequency.QuadPart;
}

Win32Console::~Win32Console() {
  EndRun();
  output_.Finish();
}

void Win32Console::BeginRun() {
  if (inRun_) return;
  inRun_ = true;
  output_.StartQueueing();
  // An ESC pressed during the questions still reads as "pressed since the
  // last call"; this call takes that. A key still held down reads as down at
  // the first pass's test all the same.
  calls_.getAsyncKeyState(kEscapeKey);
  ObtainFineClock();
  OptOutOfPowerThrottling();
  SwitchOffQuickEdit();
  RunStop::OfProcess().Begin();
  calls_.setConsoleCtrlHandler(OnControlEvent, TRUE);
}

void Win32Console::EndRun() {
  if (!inRun_) return;
  calls_.setConsoleCtrlHandler(OnControlEvent, FALSE);
  RestoreConsoleMode();
  SetPowerThrottling(0);
  GiveBackFineClock();
  inRun_ = false;
  // Last: from here a close event's handler lets the process end.
  RunStop::OfProcess().End();
}

void Win32Console::ObtainFineClock() {
  timer_ = calls_.createWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  if (timer_ != nullptr) {
    clock_ = Clock::kHighResolutionTimer;
  } else if (calls_.timeBeginPeriod(kFinePeriodMilliseconds) == TIMERR_NOERROR) {
    clock_ = Clock::kOneMillisecondPeriod;
    periodRaised_ = true;
  } else {
    clock_ = Clock::kSystemTick;
  }
}

void Win32Console::GiveBackFineClock() {
  if (timer_ != nullptr) {
    calls_.closeHandle(timer_);
    timer_ = nullptr;
  }
  if (periodRaised_) {
    calls_.timeEndPeriod(kFinePeriodMilliseconds);
    periodRaised_ = false;
  }
}

// Each mechanism in a call of its own: Windows 10 does not know the timer
// resolution's and refuses a call that names it, which would take the
// execution speed's opt-out down with it.
void Win32Console::OptOutOfPowerThrottling() {
  SetPowerThrottling(PROCESS_POWER_THROTTLING_EXECUTION_SPEED);
  SetPowerThrottling(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION);
}

// A mechanism in the control mask with its bit clear in the state mask is
// off for this process; an empty control mask gives them all back to the
// system. A system that does not know the class or the mechanism refuses,
// and keeps its default: nothing to do about that.
void Win32Console::SetPowerThrottling(ULONG controlMask) {
  PROCESS_POWER_THROTTLING_STATE state = {};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = controlMask;
  state.StateMask = 0;
  calls_.setProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

void Win32Console::SwitchOffQuickEdit() {
  // The console's own input buffer, wherever standard input was redirected;
  // a program without a console window has none and nothing to switch.
  consoleInput_ = calls_.createFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (consoleInput_ == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // QuickEdit's bit is taken from a mode only together with the extended
  // flag.
  const bool switched = calls_.getConsoleMode(consoleInput_, &mode) && (mode & ENABLE_QUICK_EDIT_MODE) != 0 &&
                        calls_.setConsoleMode(consoleInput_, (mode | ENABLE_EXTENDED_FLAGS) & ~ENABLE_QUICK_EDIT_MODE);
  if (!switched) {
    calls_.closeHandle(consoleInput_);
    consoleInput_ = INVALID_HANDLE_VALUE;
    return;
  }
  savedInputMode_ = mode;
}

void Win32Console::RestoreConsoleMode() {
  if (consoleInput_ == INVALID_HANDLE_VALUE) return;
  calls_.setConsoleMode(consoleInput_, savedInputMode_ | ENABLE_EXTENDED_FLAGS);
  calls_.closeHandle(consoleInput_);
  consoleInput_ = INVALID_HANDLE_VALUE;
}

bool Win32Console::EscPressed() { return calls_.getAsyncKeyState(kEscapeKey) != 0; }

bool Win32Console::StopRequested() { return inRun_ && RunStop::OfProcess().Requested(); }

void Win32Console::Sleep(int milliseconds) {
  const HANDLE wake = inRun_ ? RunStop::OfProcess().Wake() : nullptr;
  if (wake == nullptr) {
    calls_.sleep(static_cast<DWORD>(milliseconds));
    return;
  }
  WaitForStop(wake, std::int64_t{milliseconds} * 1000);
}

// The pass's end: the time left of it, on the fine timer where the run has
// one; the clock is read once, so a late wake-up shortens the next pass's
// wait instead of lengthening the pace.
void Win32Console::SleepUntil(std::int64_t microseconds) {
  const std::int64_t left = microseconds - NowMicroseconds();
  if (left <= 0) return;
  const HANDLE wake = inRun_ ? RunStop::OfProcess().Wake() : nullptr;
  if (wake == nullptr) {
    SleepMicroseconds(static_cast<int>(left));
    return;
  }
  WaitForStop(wake, left);
}

// A timed wait is as fine as Sleep on the clock the run has, and a stop
// request cuts it short.
void Win32Console::WaitForStop(HANDLE wake, std::int64_t microseconds) {
  if (timer_ != nullptr && WaitOnTimer(wake, microseconds)) return;
  calls_.waitForMultipleObjects(1, &wake, FALSE, static_cast<DWORD>((microseconds + 999) / 1000));
}

std::int64_t Win32Console::NowMicroseconds() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const std::int64_t seconds = counter.QuadPart / counterFrequency_;
  const std::int64_t rest = counter.QuadPart % counterFrequency_;
  return seconds * 1000000 + rest * 1000000 / counterFrequency_;
}

// The short waits for a reply still arriving: on the run's fine timer where
// it has one, else the nearest whole millisecond above. They are too short
// for a stop request to cut.
void Win32Console::SleepMicroseconds(int microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(microseconds) * 10;  // relative, in 100 ns
  if (timer_ != nullptr && calls_.setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
      calls_.waitForMultipleObjects(1, &timer_, FALSE, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  calls_.sleep(static_cast<DWORD>((microseconds + 999) / 1000));
}

bool Win32Console::WaitOnTimer(HANDLE wake, std::int64_t microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -kTimerUnitsPerMicrosecond * microseconds;
  if (!calls_.setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) return false;
  const HANDLE handles[] = {wake, timer_};
  return calls_.waitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_FAILED;
}

void Win32Console::Write(const char* text, std::size_t length) {
  if (output_.Queueing()) {
    output_.Write(Win32ConsoleOutput::Stream::kOutput, text, length);
    return;
  }
  WriteUtf8(calls_, STD_OUTPUT_HANDLE, stdout, text, length);
}

void Win32Console::WriteError(const char* text, std::size_t length) {
  if (output_.Queueing()) {
    output_.Write(Win32ConsoleOutput::Stream::kError, text, length);
    return;
  }
  // Whatever standard output still holds belongs before the cause.
  std::fflush(stdout);
  WriteUtf8(calls_, STD_ERROR_HANDLE, stderr, text, length);
}

bool Win32Console::TryWrite(const char* text, std::size_t length) {
  if (output_.Queueing()) return output_.TryWrite(Win32ConsoleOutput::Stream::kOutput, text, length);
  Write(text, length);
  return true;
}

// The run reads no console input, so every key typed during it (ESC
// itself, when the console had the focus) is still queued, and "pause"
// would take the first of them and close the window before the teardown
// could be read.
void Win32Console::FlushConsoleInput() {
  const HANDLE input = calls_.createFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;
  calls_.flushConsoleInputBuffer(input);
  calls_.closeHandle(input);
}

void Win32Console::Pause() {
  // The shell's own text goes straight to the console handle; anything
  // still queued or in our buffer would land after it.
  output_.AwaitWritten(kPauseDrainMilliseconds);
  std::fflush(stdout);
  FlushConsoleInput();
  calls_.setConsoleCtrlHandler(OnControlEventAtPause, TRUE);
  calls_.runCommand("pause");
  calls_.setConsoleCtrlHandler(OnControlEventAtPause, FALSE);
}

int Win32Console::ColumnsWide() { return ConsoleColumns(Win32ConsoleWidthCalls::System()); }

}  // namespace stickbridge
