#include "bridge/windows/console.h"

#include <cstdio>

#include "bridge/windows/console_events.h"
#include "bridge/windows/console_pause.h"
#include "bridge/windows/console_width.h"
#include "bridge/windows/power_throttling.h"

namespace stickbridge {

namespace {

constexpr int kEscapeKey = 0x1B;
// How long the closing wait gives the run's text still queued to go out.
constexpr DWORD kPauseDrainMilliseconds = 1000;

}  // namespace

Win32Console::Win32Console(const Win32ConsoleCalls& calls)
    : calls_(calls), clock_(calls), quickEdit_(calls), output_(calls) {}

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
  clock_.Obtain();
  OptOutOfPowerThrottling(calls_.setProcessInformation);
  quickEdit_.SwitchOff();
  RunStop::OfProcess().Begin();
  calls_.setConsoleCtrlHandler(OnControlEvent, TRUE);
}

void Win32Console::EndRun() {
  if (!inRun_) return;
  calls_.setConsoleCtrlHandler(OnControlEvent, FALSE);
  quickEdit_.Restore();
  GiveBackPowerThrottling(calls_.setProcessInformation);
  clock_.GiveBack();
  inRun_ = false;
  // Last: from here a close event's handler lets the process end.
  RunStop::OfProcess().End();
}

bool Win32Console::EscPressed() { return calls_.getAsyncKeyState(kEscapeKey) != 0; }

bool Win32Console::StopRequested() { return inRun_ && RunStop::OfProcess().Requested(); }

// During a run a stop request cuts the sleep short.
void Win32Console::Sleep(int milliseconds) {
  const HANDLE wake = inRun_ ? RunStop::OfProcess().Wake() : nullptr;
  if (wake == nullptr) {
    calls_.sleep(static_cast<DWORD>(milliseconds));
    return;
  }
  clock_.WaitUnlessWoken(wake, std::int64_t{milliseconds} * 1000);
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
  clock_.WaitUnlessWoken(wake, left);
}

std::int64_t Win32Console::NowMicroseconds() { return clock_.NowMicroseconds(); }

// The short waits for a reply still arriving, too short for a stop request
// to cut.
void Win32Console::SleepMicroseconds(int microseconds) { clock_.SleepMicroseconds(microseconds); }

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

void Win32Console::Pause() {
  // The shell's own text goes straight to the console handle; anything
  // still queued or in our buffer would land after it.
  output_.AwaitWritten(kPauseDrainMilliseconds);
  std::fflush(stdout);
  PauseForAKey(calls_);
}

int Win32Console::ColumnsWide() { return ConsoleColumns(Win32ConsoleWidthCalls::System()); }

}  // namespace stickbridge
