#pragma once

#include "base/windows/windows_api.h"

namespace stickbridge {

using SetProcessInformationFunction = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// SetProcessInformation, where the system has it (Windows 8 and later; the
// power throttling class from Windows 10 1709 on); elsewhere it fails with
// ERROR_PROC_NOT_FOUND.
BOOL WINAPI SystemSetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS kind, LPVOID information, DWORD size);

// Opts the process out of power throttling for the length of a run: Windows
// 11 runs a minimised or hidden process on efficiency cores and ignores its
// timer-resolution requests, and the pilot's console is in the background
// all the flight. Made through set: SystemSetProcessInformation, or a
// test's own.
void OptOutOfPowerThrottling(SetProcessInformationFunction set);
// Gives every mechanism back to the system.
void GiveBackPowerThrottling(SetProcessInformationFunction set);

}  // namespace stickbridge
