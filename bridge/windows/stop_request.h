#pragma once

#include <string>

#include "base/windows/unique_handle.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

// The calls behind --stop and the background bridge's side of it. The
// program uses the real ones; a test stands in its own.
struct Win32StopCalls {
  HANDLE(WINAPI* createEventW)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
  HANDLE(WINAPI* openEventW)(DWORD, BOOL, LPCWSTR);
  BOOL(WINAPI* setEvent)(HANDLE);
  BOOL(WINAPI* closeHandle)(HANDLE);
  BOOL(WINAPI* getUserNameW)(LPWSTR, LPDWORD);
  VOID(WINAPI* sleep)(DWORD);

  static Win32StopCalls System();
};

// The name of the event that asks the user's background bridges to stop:
// one in the user's logon session (Local\), named after the user, so that
// neither another session nor another user's bridge hears it.
std::wstring StopEventName(const Win32StopCalls& calls);

// A background bridge's hold on the stop event: made by the first bridge
// of the session, opened by any later one, and there as long as one of
// them runs, which is how --stop knows that one does and when all ended.
class StopListener {
 public:
  explicit StopListener(const Win32StopCalls& calls = Win32StopCalls::System());
  // Set once a stop is asked for; none when the event could not be made.
  HANDLE Event() const { return event_.IsOpen() ? event_.Get() : nullptr; }

 private:
  UniqueHandle event_;
};

enum class StopResult {
  kStopped,       // every background bridge of the user ended
  kNoneRunning,   // there was none
  kStillRunning,  // asked, but one is still there after the time allowed
  kNotAllowed,    // one runs, but this user's token may not set its event
                  // (a bridge started as administrator, a stop that is not)
};

// Asks the user's background bridges to stop, and waits for them to end,
// for at most patienceMilliseconds.
StopResult RequestStop(const Win32StopCalls& calls, int patienceMilliseconds);

}  // namespace stickbridge
