#pragma once

#include "base/windows/windows_api.h"

namespace stickbridge {

// The system calls behind the Windows console's clock, keys, console window,
// control events and text. The program uses the real ones; a test stands in
// its own to see which are made, in which order, and to refuse any of them.
struct Win32ConsoleCalls {
  HANDLE(WINAPI* createWaitableTimerExW)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
  BOOL(WINAPI* setWaitableTimer)(HANDLE, const LARGE_INTEGER*, LONG, PTIMERAPCROUTINE, LPVOID, BOOL);
  DWORD(WINAPI* waitForMultipleObjects)(DWORD, const HANDLE*, BOOL, DWORD);
  BOOL(WINAPI* closeHandle)(HANDLE);
  UINT(WINAPI* timeBeginPeriod)(UINT);
  UINT(WINAPI* timeEndPeriod)(UINT);
  VOID(WINAPI* sleep)(DWORD);
  SHORT(WINAPI* getAsyncKeyState)(int);
  BOOL(WINAPI* setConsoleCtrlHandler)(PHANDLER_ROUTINE, BOOL);
  HANDLE(WINAPI* createFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* getConsoleMode)(HANDLE, LPDWORD);
  BOOL(WINAPI* setConsoleMode)(HANDLE, DWORD);
  HANDLE(WINAPI* getStdHandle)(DWORD);
  BOOL(WINAPI* writeConsoleW)(HANDLE, const VOID*, DWORD, LPDWORD, LPVOID);
  BOOL(WINAPI* flushConsoleInputBuffer)(HANDLE);
  // Looked up at run time: systems before Windows 8 lack it.
  BOOL(WINAPI* setProcessInformation)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  // The runtime's system(), for the closing "pause".
  int (*runCommand)(const char*);
  // A file's or a pipe's writes, once the run's text goes out on a thread
  // of its own.
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

  static Win32ConsoleCalls System();
};

}  // namespace stickbridge
