#pragma once

#include "base/windows/windows_api.h"

namespace stickbridge {

// The system calls behind a Windows serial port. The program uses the real
// ones; a test stands in its own to script what no real port can be made to
// do (a driver that never completes a request, one that refuses a request
// with a code of its own, a device that vanishes from the system's names)
// and to see every call the port makes and when.
struct Win32SerialCalls {
  HANDLE(WINAPI* createFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* getCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* setCommState)(HANDLE, LPDCB);
  BOOL(WINAPI* setCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  // The serial driver's requests behind ClearCommError, GetCommModemStatus
  // and SetCommTimeouts, made directly so that they are overlapped too.
  BOOL(WINAPI* deviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* getOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
  BOOL(WINAPI* cancelIoEx)(HANDLE, LPOVERLAPPED);
  HANDLE(WINAPI* createEventW)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
  HANDLE(WINAPI* createWaitableTimerExW)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
  BOOL(WINAPI* setWaitableTimer)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL);
  DWORD(WINAPI* waitForMultipleObjects)(DWORD, const HANDLE*, BOOL, DWORD);
  VOID(WINAPI* sleep)(DWORD);
  DWORD(WINAPI* queryDosDeviceW)(LPCWSTR, LPWSTR, DWORD);

  static Win32SerialCalls System();
};

}  // namespace stickbridge
