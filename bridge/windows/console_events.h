#pragma once

#include <atomic>

#include "base/windows/unique_handle.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

// What a control event, on a thread of the system's, shares with the run on
// the main thread: the request itself, an event that cuts the run's sleep
// short, and one the run sets once it has given the port and the joystick
// back. The process has one, as it has one set of control handlers.
class RunStop {
 public:
  static RunStop& OfProcess();

  void Begin();
  void End();
  // False outside a run, where the event is not ours to take.
  bool Request();
  bool Requested() const { return requested_; }
  HANDLE Wake() const { return wake_.Get(); }
  void WaitUntilGivenBack() const;

 private:
  RunStop();
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  std::atomic<bool> inRun_{false};
  std::atomic<bool> requested_{false};
  const UniqueHandle wake_;
  const UniqueHandle givenBack_;
};

// The run's control handler: Ctrl+C, Ctrl+Break and a close become the
// run's stop request (see Win32Console).
BOOL WINAPI OnControlEvent(DWORD event);

// The closing wait's: Ctrl+C or Ctrl+Break ends the wait as a key does.
BOOL WINAPI OnControlEventAtPause(DWORD event);

}  // namespace stickbridge
