#include "bridge/windows/background_console.h"

namespace stickbridge {

namespace {

// Windows 10 1803 and later know this flag; the SDK headers of some
// compilers do not name it yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;
// A waitable timer counts in 100 ns units; a negative due time is relative.
constexpr LONGLONG kTimerUnitsPerMicrosecond = 10;
// The run's line that tells of ESC, which does nothing in the background.
constexpr char kEscLine[] = "Press ESC to quit";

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

}  // namespace

Win32BackgroundCalls Win32BackgroundCalls::System() {
  return {::CreateWaitableTimerExW,   ::SetWaitableTimer, ::WaitForMultipleObjects, ::CloseHandle, ::Sleep,
          SystemSetProcessInformation};
}

BackgroundConsole::BackgroundConsole(LogFile& log, RunStatus& status, HANDLE userStopEvent,
                                     const Win32BackgroundCalls& calls)
    : log_(log),
      status_(status),
      userStop_(userStopEvent),
      calls_(calls),
      ownStop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      givenBack_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) counterFrequency_ = frequency.QuadPart;
}

BackgroundConsole::~BackgroundConsole() { EndRun(); }

// Every piece goes to the log as it comes; each whole line also to the
// status, except the one about ESC, which the log leaves out.
void BackgroundConsole::Write(const char* text, std::size_t length) {
  const std::lock_guard<std::mutex> lock(lineMutex_);
  for (std::size_t at = 0; at < length; ++at) {
    if (text[at] != '\n') {
      line_ += text[at];
      continue;
    }
    status_.Line(line_);
    if (line_ != kEscLine) {
      line_ += '\n';
      log_.Write(line_.data(), line_.size());
    }
    line_.clear();
  }
}

void BackgroundConsole::BeginRun() {
  if (inRun_) return;
  inRun_ = true;
  ResetEvent(givenBack_.Get());
  timer_ = calls_.createWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  SetPowerThrottling(PROCESS_POWER_THROTTLING_EXECUTION_SPEED | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION);
}

void BackgroundConsole::EndRun() {
  if (!inRun_) return;
  SetPowerThrottling(0);
  if (timer_ != nullptr) calls_.closeHandle(timer_);
  timer_ = nullptr;
  inRun_ = false;
  SetEvent(givenBack_.Get());
}

// As the console's: a mechanism in the control mask with its bit clear in
// the state mask is off; an empty mask gives them back to the system.
void BackgroundConsole::SetPowerThrottling(ULONG controlMask) {
  PROCESS_POWER_THROTTLING_STATE state = {};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = controlMask;
  state.StateMask = 0;
  calls_.setProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

void BackgroundConsole::RequestStop() {
  stopSeen_ = true;
  SetEvent(ownStop_.Get());
}

bool BackgroundConsole::WaitUntilGivenBack(DWORD milliseconds) {
  return WaitForSingleObject(givenBack_.Get(), milliseconds) == WAIT_OBJECT_0;
}

void BackgroundConsole::Sleep(int milliseconds) { Wait(std::int64_t{milliseconds} * 1000); }

// A pass that ran late still looks at the stops, without waiting: the
// user's stop event is seen only by a wait, and a machine too busy for the
// pace would otherwise never see it.
void BackgroundConsole::SleepUntil(std::int64_t microseconds) {
  const std::int64_t left = microseconds - NowMicroseconds();
  Wait(left > 0 ? left : 0);
}

// A wait that either stop cuts short; on the fine timer where there is one.
// The stops come first, so a stop and the timer's end at once read as the
// stop.
void BackgroundConsole::Wait(std::int64_t microseconds) {
  HANDLE handles[3] = {ownStop_.Get(), userStop_ != nullptr ? userStop_ : ownStop_.Get(), timer_};
  LARGE_INTEGER due;
  due.QuadPart = -kTimerUnitsPerMicrosecond * microseconds;
  const bool onTimer =
      microseconds > 0 && timer_ != nullptr && calls_.setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
  const DWORD count = onTimer ? 3 : 2;
  const DWORD timeout = onTimer ? INFINITE : static_cast<DWORD>((microseconds + 999) / 1000);
  const DWORD woken = calls_.waitForMultipleObjects(count, handles, FALSE, timeout);
  if (woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 1) stopSeen_ = true;
}

std::int64_t BackgroundConsole::NowMicroseconds() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const std::int64_t seconds = counter.QuadPart / counterFrequency_;
  const std::int64_t rest = counter.QuadPart % counterFrequency_;
  return seconds * 1000000 + rest * 1000000 / counterFrequency_;
}

// The short waits for the rest of a reply: too short for a stop to cut.
void BackgroundConsole::SleepMicroseconds(int microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -kTimerUnitsPerMicrosecond * microseconds;
  if (timer_ != nullptr && calls_.setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
      calls_.waitForMultipleObjects(1, &timer_, FALSE, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  calls_.sleep(static_cast<DWORD>((microseconds + 999) / 1000));
}

}  // namespace stickbridge
