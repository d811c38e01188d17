#pragma once

#include <string>
#include <vector>

#include "base/text_output.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

// The calls that start the background program. The program uses the real
// ones; a test stands in its own to see the command line and the flags.
struct Win32LaunchCalls {
  DWORD(WINAPI* getModuleFileNameW)(HMODULE, LPWSTR, DWORD);
  DWORD(WINAPI* getFileAttributesW)(LPCWSTR);
  BOOL(WINAPI* createProcessW)
  (LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
   LPPROCESS_INFORMATION);
  BOOL(WINAPI* closeHandle)(HANDLE);

  static Win32LaunchCalls System();
};

// The program that runs the bridge in the background. It is built for the
// GUI subsystem, so the system gives it no console window: none opens when
// it starts, from a console or from the Run key at logon (a console
// program started there would flash a window open, even if it let go of it
// at once). It lies beside stickbridge.exe.
constexpr wchar_t kBackgroundProgramName[] = L"stickbridgew.exe";

// The flags the background program is started with: no console of the
// starter's, no Ctrl+C of the starter's console, and out of the starter's
// job (a terminal that ends its job when it closes) where that is allowed.
constexpr DWORD kBackgroundCreationFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;

// The background program's full path, beside this program's own; empty,
// with the cause, when this program's path cannot be read or the
// background program is not there.
std::wstring BackgroundProgramPath(const Win32LaunchCalls& calls, SystemError& cause);

// Starts the command line as a process of its own that inherits nothing of
// this one (no handle, no console), and does not wait for it; the cause
// when it could not be started.
SystemError StartDetached(const Win32LaunchCalls& calls, const std::wstring& commandLine);

}  // namespace stickbridge
