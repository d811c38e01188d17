#include "bridge/windows/launcher.h"

#include "base/windows/win32_error.h"

namespace stickbridge {

namespace {

// The longest path Windows knows, in wide characters.
constexpr DWORD kLongestPath = 32768;

}  // namespace

Win32LaunchCalls Win32LaunchCalls::System() {
  return {::GetModuleFileNameW, ::GetFileAttributesW, ::CreateProcessW, ::CloseHandle};
}

std::wstring BackgroundProgramPath(const Win32LaunchCalls& calls, SystemError& cause) {
  std::wstring path(kLongestPath, L'\0');
  const DWORD length = calls.getModuleFileNameW(nullptr, path.data(), kLongestPath);
  if (length == 0 || length >= kLongestPath) {
    cause = Win32Error("GetModuleFileNameW", "stickbridge.exe");
    return {};
  }
  path.resize(length);
  path.erase(path.find_last_of(L'\\') + 1);
  path += kBackgroundProgramName;
  if (calls.getFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    cause = Win32Error("GetFileAttributesW", Utf8FromWide(path.c_str()));
    cause.remedy = "stickbridgew.exe belongs beside stickbridge.exe: unzip the whole folder again";
    return {};
  }
  return path;
}

SystemError StartDetached(const Win32LaunchCalls& calls, const std::wstring& commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  std::wstring writable = commandLine;
  BOOL started = calls.createProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, kBackgroundCreationFlags,
                                      nullptr, nullptr, &startup, &process);
  // A job that lets nothing break away refuses the flag; the process is
  // then the job's, as every other this console starts.
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    writable = commandLine;
    started = calls.createProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE,
                                   kBackgroundCreationFlags & ~CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                                   &process);
  }
  if (!started) return Win32Error("CreateProcessW", Utf8FromWide(commandLine.c_str()));
  calls.closeHandle(process.hThread);
  calls.closeHandle(process.hProcess);
  return {};
}

}  // namespace stickbridge
