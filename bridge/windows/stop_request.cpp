#include "bridge/windows/stop_request.h"

namespace stickbridge {

namespace {

// How often --stop looks whether the bridges are gone.
constexpr DWORD kLookEveryMilliseconds = 50;

HANDLE OpenStopEvent(const Win32StopCalls& calls, const std::wstring& name) {
  return calls.openEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
}

}  // namespace

Win32StopCalls Win32StopCalls::System() {
  return {::CreateEventW, ::OpenEventW, ::SetEvent, ::CloseHandle, ::GetUserNameW, ::Sleep};
}

std::wstring StopEventName(const Win32StopCalls& calls) {
  wchar_t user[257] = {};
  DWORD length = sizeof user / sizeof *user;
  // A name is all the event needs to be the user's; without one it is the
  // session's.
  if (!calls.getUserNameW(user, &length)) user[0] = L'\0';
  return std::wstring(L"Local\\stickbridge-stop-") + user;
}

// Manual reset: one stop reaches every bridge that holds the event.
StopListener::StopListener(const Win32StopCalls& calls)
    : event_(calls.createEventW(nullptr, TRUE, FALSE, StopEventName(calls).c_str())) {}

StopResult RequestStop(const Win32StopCalls& calls, int patienceMilliseconds) {
  const std::wstring name = StopEventName(calls);
  HANDLE event = OpenStopEvent(calls, name);
  // An event made by a bridge started as administrator is there all the
  // same, but its default security lets only elevated processes open it.
  if (event == nullptr)
    return GetLastError() == ERROR_ACCESS_DENIED ? StopResult::kNotAllowed : StopResult::kNoneRunning;
  calls.setEvent(event);
  calls.closeHandle(event);
  // The event goes with the last bridge that holds it.
  for (int waited = 0; waited < patienceMilliseconds; waited += static_cast<int>(kLookEveryMilliseconds)) {
    calls.sleep(kLookEveryMilliseconds);
    event = OpenStopEvent(calls, name);
    if (event == nullptr) return StopResult::kStopped;
    calls.closeHandle(event);
  }
  return StopResult::kStillRunning;
}

}  // namespace stickbridge
