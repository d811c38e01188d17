#include "bridge/windows/background_console.h"

#include "bridge/windows/power_throttling.h"

namespace stickbridge {

namespace {

// The run's line that tells of ESC, which does nothing in the background.
constexpr char kEscLine[] = "Press ESC to quit";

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
      givenBack_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

BackgroundConsole::~BackgroundConsole() { EndRun(); }

// Text is gathered into whole lines; each goes to the status and to the
// log, except the one about ESC, which the log leaves out.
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
  timer_ = calls_.createWaitableTimerExW(nullptr, nullptr, kHighResolutionTimerFlag, TIMER_ALL_ACCESS);
  OptOutOfPowerThrottling(calls_.setProcessInformation);
}

void BackgroundConsole::EndRun() {
  if (!inRun_) return;
  GiveBackPowerThrottling(calls_.setProcessInformation);
  if (timer_ != nullptr) calls_.closeHandle(timer_);
  timer_ = nullptr;
  inRun_ = false;
  SetEvent(givenBack_.Get());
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
// stop. Without the user's stop event (it could not be made) the wait has
// one stop fewer: a wait may not name the same handle twice.
void BackgroundConsole::Wait(std::int64_t microseconds) {
  HANDLE handles[3] = {ownStop_.Get()};
  DWORD stops = 1;
  if (userStop_ != nullptr) handles[stops++] = userStop_;
  const bool onTimer = microseconds > 0 && timer_ != nullptr && ArmTimer(calls_, timer_, microseconds);
  handles[stops] = timer_;
  const DWORD count = onTimer ? stops + 1 : stops;
  const DWORD timeout = onTimer ? INFINITE : static_cast<DWORD>((microseconds + 999) / 1000);
  const DWORD woken = calls_.waitForMultipleObjects(count, handles, FALSE, timeout);
  if (woken - WAIT_OBJECT_0 < stops) stopSeen_ = true;
}

std::int64_t BackgroundConsole::NowMicroseconds() { return counter_.NowMicroseconds(); }

// The short waits for the rest of a reply: too short for a stop to cut.
void BackgroundConsole::SleepMicroseconds(int microseconds) { SleepFinely(calls_, timer_, microseconds); }

}  // namespace stickbridge
