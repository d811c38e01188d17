// Our own stand-in for vJoy's interface library, built as vJoyInterface.dll
// beside the test programs. It exports the ten functions the feeder looks
// up, writes every call with its arguments as one line to the file named by
// FAKE_VJOY_LOG, and answers as the environment says:
//   FAKE_VJOY_ENABLED   vJoyEnabled's answer (default 1)
//   FAKE_VJOY_STATUS    GetVJDStatus's answer (default 1, free)
//   FAKE_VJOY_ACQUIRE   AcquireVJD's answer (default 1)
//   FAKE_VJOY_MANUFACTURER, FAKE_VJOY_PRODUCT, FAKE_VJOY_SERIAL  the texts
// The environment is read at every call, so an in-process test can change
// the answers between cases. Built with FAKE_VJOY_OMIT_RELINQUISH it lacks
// RelinquishVJD, to stand for an incomplete library. Built with
// FAKE_VJOY_NEEDS_HELPER it imports fake_vjoy_helper.dll, as vJoy's own
// library needs libraries of its own.
// Whenever a copy is loaded, it appends its own full path as one line to the
// file named by FAKE_VJOY_LOAD_LOG, so a test with copies in several folders
// can tell which one the program took, if any.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#define FAKE_VJOY_EXPORT extern "C" __declspec(dllexport)

#ifdef FAKE_VJOY_NEEDS_HELPER
extern "C" __declspec(dllimport) int __cdecl FakeVJoyHelper(void);
#endif

namespace {

int Answer(const char* name, int fallback) {
  char text[32];
  const DWORD length = GetEnvironmentVariableA(name, text, static_cast<DWORD>(sizeof text));
  if (length == 0 || length >= sizeof text) return fallback;
  return std::atoi(text);
}

// Each text has a buffer of its own, since the feeder holds all three at once.
PVOID Text(const wchar_t* name, const wchar_t* fallback, wchar_t (&buffer)[128]) {
  const DWORD length = GetEnvironmentVariableW(name, buffer, 128);
  if (length == 0 || length >= 128) lstrcpynW(buffer, fallback, 128);
  return buffer;
}

void Log(const char* format, ...) {
  char path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("FAKE_VJOY_LOG", path, static_cast<DWORD>(sizeof path));
  if (length == 0 || length >= sizeof path) return;
  // Opened and closed per call, so the file is complete whenever the test
  // looks, even while the program is still running.
  std::FILE* log = std::fopen(path, "ab");
  if (log == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(log, format, arguments);
  va_end(arguments);
  std::fputc('\n', log);
  std::fclose(log);
}

wchar_t manufacturer[128], product[128], serialNumber[128];

// Runs under the loader's lock: kernel32's own calls only.
void LogLoad(HINSTANCE self) {
  wchar_t logPath[MAX_PATH], ownPath[MAX_PATH];
  const DWORD logLength = GetEnvironmentVariableW(L"FAKE_VJOY_LOAD_LOG", logPath, MAX_PATH);
  if (logLength == 0 || logLength >= MAX_PATH) return;
  const DWORD ownLength = GetModuleFileNameW(self, ownPath, MAX_PATH);
  if (ownLength == 0 || ownLength >= MAX_PATH) return;
  char line[4 * MAX_PATH + 2];
  const int length = WideCharToMultiByte(CP_UTF8, 0, ownPath, static_cast<int>(ownLength), line,
                                         static_cast<int>(sizeof line - 1), nullptr, nullptr);
  if (length <= 0) return;
  line[length] = '\n';
  const HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, line, static_cast<DWORD>(length + 1), &written, nullptr);
  CloseHandle(log);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LogLoad(self);
  return TRUE;
}

FAKE_VJOY_EXPORT BOOL __cdecl vJoyEnabled(void) {
  Log("vJoyEnabled()");
#ifdef FAKE_VJOY_NEEDS_HELPER
  if (FakeVJoyHelper() != 1) return FALSE;
#endif
  return Answer("FAKE_VJOY_ENABLED", 1);
}

FAKE_VJOY_EXPORT PVOID __cdecl GetvJoyManufacturerString(void) {
  Log("GetvJoyManufacturerString()");
  return Text(L"FAKE_VJOY_MANUFACTURER", L"Shaul Eizikovich", manufacturer);
}

FAKE_VJOY_EXPORT PVOID __cdecl GetvJoyProductString(void) {
  Log("GetvJoyProductString()");
  return Text(L"FAKE_VJOY_PRODUCT", L"vJoy - Virtual Joystick", product);
}

FAKE_VJOY_EXPORT PVOID __cdecl GetvJoySerialNumberString(void) {
  Log("GetvJoySerialNumberString()");
  return Text(L"FAKE_VJOY_SERIAL", L"2.1.9", serialNumber);
}

FAKE_VJOY_EXPORT int __cdecl GetVJDStatus(UINT rID) {
  Log("GetVJDStatus(%u)", rID);
  return Answer("FAKE_VJOY_STATUS", 1);
}

FAKE_VJOY_EXPORT BOOL __cdecl AcquireVJD(UINT rID) {
  Log("AcquireVJD(%u)", rID);
  return Answer("FAKE_VJOY_ACQUIRE", 1);
}

FAKE_VJOY_EXPORT BOOL __cdecl ResetVJD(UINT rID) {
  Log("ResetVJD(%u)", rID);
  return TRUE;
}

FAKE_VJOY_EXPORT BOOL __cdecl SetAxis(LONG value, UINT rID, UINT axis) {
  Log("SetAxis(%ld, %u, 0x%X)", static_cast<long>(value), rID, axis);
  return TRUE;
}

FAKE_VJOY_EXPORT BOOL __cdecl SetBtn(BOOL value, UINT rID, UCHAR nBtn) {
  Log("SetBtn(%d, %u, %u)", static_cast<int>(value), rID, static_cast<unsigned>(nBtn));
  return TRUE;
}

#ifndef FAKE_VJOY_OMIT_RELINQUISH
FAKE_VJOY_EXPORT VOID __cdecl RelinquishVJD(UINT rID) { Log("RelinquishVJD(%u)", rID); }
#endif
