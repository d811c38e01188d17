#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "base/text_output.h"
#include "base/windows/windows_api.h"
// After windows.h, which it needs.
#include <shellapi.h>

#include "bridge/windows/background_console.h"
#include "bridge/windows/run_status.h"

namespace stickbridge {

// The window, icon and menu calls of the notification-area icon. The
// program uses the real ones; a test stands in its own to see the icon's
// tooltips, its menu and what the menu does.
struct Win32TrayCalls {
  ATOM(WINAPI* registerClassExW)(const WNDCLASSEXW*);
  HWND(WINAPI* createWindowExW)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  BOOL(WINAPI* destroyWindow)(HWND);
  LRESULT(WINAPI* defWindowProcW)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* getMessageW)(LPMSG, HWND, UINT, UINT);
  LRESULT(WINAPI* dispatchMessageW)(const MSG*);
  BOOL(WINAPI* postMessageW)(HWND, UINT, WPARAM, LPARAM);
  VOID(WINAPI* postQuitMessage)(int);
  UINT(WINAPI* registerWindowMessageW)(LPCWSTR);
  UINT_PTR(WINAPI* setTimer)(HWND, UINT_PTR, UINT, TIMERPROC);
  BOOL(WINAPI* shellNotifyIconW)(DWORD, PNOTIFYICONDATAW);
  HICON(WINAPI* loadIconW)(HINSTANCE, LPCWSTR);
  HMENU(WINAPI* createPopupMenu)();
  BOOL(WINAPI* appendMenuW)(HMENU, UINT, UINT_PTR, LPCWSTR);
  BOOL(WINAPI* trackPopupMenu)(HMENU, UINT, int, int, int, HWND, const RECT*);
  BOOL(WINAPI* destroyMenu)(HMENU);
  BOOL(WINAPI* setForegroundWindow)(HWND);
  BOOL(WINAPI* getCursorPos)(LPPOINT);
  HINSTANCE(WINAPI* shellExecuteW)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

  static Win32TrayCalls System();
};

// The background run's icon in the notification area, with its own hidden
// window on a thread of its own: the tooltip says the run's state (read
// once a second), its menu opens the log or quits, and the window's
// end-session messages end the run in order before the session goes. The
// run's thread never waits on it. Where no window can be made (no desktop)
// the run goes on without an icon, and the log says why.
class TrayIcon {
 public:
  // The icon's menu.
  enum Command : UINT { kOpenLog = 1, kQuit = 2 };
  // The message the icon sends its window.
  static constexpr UINT kIconMessage = WM_APP + 1;
  // The program's own, once the run is over: the icon goes, and the window.
  static constexpr UINT kRemoveMessage = WM_APP + 2;
  static constexpr UINT_PTR kTooltipTimer = 1;

  TrayIcon(RunStatus& status, RunStopper& stopper, TextOutput& log, std::wstring logPath,
           const Win32TrayCalls& calls = Win32TrayCalls::System());
  // Takes the icon away and ends its thread.
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Starts the icon's thread, which makes the window and shows the icon.
  void Start();

  // What the window does with a message; public so that a test can send
  // it messages without a message loop.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Shows the icon on a window made for it.
  void Show(HWND window);

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void RunWindow();
  bool MakeWindow();
  void UpdateTooltip(bool always);
  void ShowMenu();
  void OpenLog();
  void OnIconMessage(UINT mouse);
  void OnSessionEnd(bool ending);
  void Remove(HWND window);
  NOTIFYICONDATAW IconData(UINT flags) const;

  RunStatus& status_;
  RunStopper& stopper_;
  TextOutput& log_;
  const std::wstring logPath_;
  const Win32TrayCalls calls_;
  std::thread thread_;
  std::mutex windowMutex_;
  HWND window_ = nullptr;
  bool closing_ = false;
  UINT taskbarCreated_ = 0;
  std::wstring tooltip_;
  unsigned long fedAtLastTick_ = 0;
  unsigned long fedPerSecond_ = 0;
};

}  // namespace stickbridge
