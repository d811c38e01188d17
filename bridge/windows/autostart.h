#pragma once

#include <cstddef>
#include <string>

#include "base/text_output.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

// The registry calls behind the start at logon. The program uses the real
// ones; a test stands in its own to see what is written where.
struct Win32RegistryCalls {
  LSTATUS(WINAPI* regCreateKeyExW)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD);
  LSTATUS(WINAPI* regOpenKeyExW)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
  LSTATUS(WINAPI* regSetValueExW)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
  LSTATUS(WINAPI* regDeleteValueW)(HKEY, LPCWSTR);
  LSTATUS(WINAPI* regCloseKey)(HKEY);

  static Win32RegistryCalls System();
};

// Where the start at logon is registered: the current user's own Run key,
// which needs no administrator, under a value of the program's name.
constexpr wchar_t kRunKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kAutostartValueName[] = L"stickbridge";

// The longest command line Windows starts from a Run value, in characters.
constexpr std::size_t kLongestRunCommand = 260;

// Registers the command line to be started at every logon of the user,
// replacing what was registered before; the cause when it could not, and
// when the command is longer than a Run value may be (nothing is written
// then: Windows would not start it).
SystemError RegisterAutostart(const Win32RegistryCalls& calls, const std::wstring& commandLine);

// Removes the start at logon. kNotRegistered when there was none.
enum class AutostartRemoval { kRemoved, kNotRegistered, kFailed };
AutostartRemoval RemoveAutostart(const Win32RegistryCalls& calls, SystemError& cause);

}  // namespace stickbridge
