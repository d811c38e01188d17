#include "bridge/windows/console_events.h"

namespace stickbridge {

namespace {

// After a close event the system ends the process 5 s later at the latest;
// the run gets most of that to give everything back.
constexpr DWORD kCloseGraceMilliseconds = 4000;

}  // namespace

RunStop& RunStop::OfProcess() {
  static RunStop stop;
  return stop;
}

RunStop::RunStop()
    : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), givenBack_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

void RunStop::Begin() {
  requested_ = false;
  if (wake_.IsOpen()) ResetEvent(wake_.Get());
  if (givenBack_.IsOpen()) ResetEvent(givenBack_.Get());
  inRun_ = true;
}

void RunStop::End() {
  inRun_ = false;
  if (givenBack_.IsOpen()) SetEvent(givenBack_.Get());
}

bool RunStop::Request() {
  if (!inRun_) return false;
  requested_ = true;
  if (wake_.IsOpen()) SetEvent(wake_.Get());
  return true;
}

void RunStop::WaitUntilGivenBack() const {
  if (givenBack_.IsOpen()) WaitForSingleObject(givenBack_.Get(), kCloseGraceMilliseconds);
}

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

// On Windows the event goes to every process of the console: cmd's "pause"
// ends as on a key, and a process without a handler of its own is ended by
// the system with STATUS_CONTROL_C_EXIT (0xC000013A) instead of its own exit
// status. Taken here, it ends the wait as a key does.
BOOL WINAPI OnControlEventAtPause(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace stickbridge
