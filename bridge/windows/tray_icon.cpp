#include "bridge/windows/tray_icon.h"

#include <cwchar>

#include "base/windows/library_function.h"
#include "base/windows/win32_error.h"

namespace stickbridge {

namespace {

constexpr wchar_t kWindowClass[] = L"stickbridge-background";
constexpr UINT kIconId = 1;
constexpr UINT kTooltipMilliseconds = 1000;
// After the end-session message the system ends the process within about
// 5 s; the run gets most of that to give everything back.
constexpr DWORD kEndSessionGraceMilliseconds = 4000;

// shell32, for the icon and for opening the log: loaded from the system's
// own folder when the icon is made, so that the program needs no DLL
// beyond the core system's at start.
class ShellLibrary {
 public:
  static ShellLibrary& OfProcess() {
    static ShellLibrary library;
    return library;
  }
  decltype(&::Shell_NotifyIconW) notifyIcon = nullptr;
  decltype(&::ShellExecuteW) execute = nullptr;

 private:
  ShellLibrary() : library_(LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (library_ == nullptr) return;
    FindLibraryFunction(library_, "Shell_NotifyIconW", notifyIcon);
    FindLibraryFunction(library_, "ShellExecuteW", execute);
  }
  ~ShellLibrary() {
    if (library_ != nullptr) FreeLibrary(library_);
  }
  ShellLibrary(const ShellLibrary&) = delete;
  ShellLibrary& operator=(const ShellLibrary&) = delete;

  const HMODULE library_;
};

BOOL WINAPI SystemShellNotifyIcon(DWORD message, PNOTIFYICONDATAW data) {
  const auto function = ShellLibrary::OfProcess().notifyIcon;
  return function != nullptr ? function(message, data) : FALSE;
}

HINSTANCE WINAPI SystemShellExecute(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR folder,
                                    INT show) {
  const auto function = ShellLibrary::OfProcess().execute;
  return function != nullptr ? function(window, verb, file, parameters, folder, show) : nullptr;
}

}  // namespace

Win32TrayCalls Win32TrayCalls::System() {
  return {::RegisterClassExW, ::CreateWindowExW,     ::DestroyWindow,
          ::DefWindowProcW,   ::GetMessageW,         ::DispatchMessageW,
          ::PostMessageW,     ::PostQuitMessage,     ::RegisterWindowMessageW,
          ::SetTimer,         SystemShellNotifyIcon, ::LoadIconW,
          ::CreatePopupMenu,  ::AppendMenuW,         ::TrackPopupMenu,
          ::DestroyMenu,      ::SetForegroundWindow, ::GetCursorPos,
          SystemShellExecute};
}

TrayIcon::TrayIcon(RunStatus& status, RunStopper& stopper, TextOutput& log, std::wstring logPath,
                   const Win32TrayCalls& calls)
    : status_(status), stopper_(stopper), log_(log), logPath_(std::move(logPath)), calls_(calls) {}

TrayIcon::~TrayIcon() {
  HWND window = nullptr;
  {
    const std::lock_guard<std::mutex> lock(windowMutex_);
    closing_ = true;
    window = window_;
  }
  if (!thread_.joinable()) return;
  if (window != nullptr) calls_.postMessageW(window, kRemoveMessage, 0, 0);
  thread_.join();
}

void TrayIcon::Start() {
  thread_ = std::thread([this] { RunWindow(); });
}

void TrayIcon::RunWindow() {
  if (!MakeWindow()) return;
  MSG message;
  while (calls_.getMessageW(&message, nullptr, 0, 0) > 0) calls_.dispatchMessageW(&message);
}

// A hidden top-level window: a message-only one would never hear of the
// session's end. A run over before the window was made takes it away at
// once.
bool TrayIcon::MakeWindow() {
  const std::lock_guard<std::mutex> lock(windowMutex_);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProcedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  calls_.registerClassExW(&windowClass);
  window_ = calls_.createWindowExW(0, kWindowClass, L"stickbridge", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   windowClass.hInstance, this);
  if (window_ == nullptr) {
    // Without a desktop (a service's session, Wine without a display) the
    // call fails and may leave no error code.
    const DWORD code = GetLastError();
    if (code != ERROR_SUCCESS) PrintCause(log_, Win32Error("CreateWindowExW", "the icon's window", code));
    PrintNotice(log_, "no icon in the notification area: no window could be made; the bridge runs on without it");
    return false;
  }
  Show(window_);
  if (!closing_) return true;
  HandleMessage(window_, kRemoveMessage, 0, 0);
  return false;
}

LRESULT CALLBACK TrayIcon::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* icon = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (icon == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return icon->HandleMessage(window, message, wParam, lParam);
}

void TrayIcon::Show(HWND window) {
  window_ = window;
  taskbarCreated_ = calls_.registerWindowMessageW(L"TaskbarCreated");
  calls_.setTimer(window, kTooltipTimer, kTooltipMilliseconds, nullptr);
  tooltip_ = TooltipText(status_.Current(), status_.PortName(), 0);
  NOTIFYICONDATAW data = IconData(NIF_ICON | NIF_MESSAGE | NIF_TIP);
  if (!calls_.shellNotifyIconW(NIM_ADD, &data)) {
    PrintNotice(log_, "the notification area took no icon (yet); it is shown when the taskbar starts");
  }
}

NOTIFYICONDATAW TrayIcon::IconData(UINT flags) const {
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = calls_.loadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  std::wcsncpy(data.szTip, tooltip_.c_str(), sizeof data.szTip / sizeof *data.szTip - 1);
  return data;
}

// Once a second: the replies of the second gone, and the tooltip anew when
// its text changed.
void TrayIcon::UpdateTooltip(bool always) {
  const unsigned long fed = status_.FedSoFar();
  fedPerSecond_ = fed - fedAtLastTick_;
  fedAtLastTick_ = fed;
  const std::wstring tooltip = TooltipText(status_.Current(), status_.PortName(), fedPerSecond_);
  if (!always && tooltip == tooltip_) return;
  tooltip_ = tooltip;
  NOTIFYICONDATAW data = IconData(NIF_TIP);
  calls_.shellNotifyIconW(NIM_MODIFY, &data);
}

// The menu where the pointer is; the window comes to the front first, or
// the menu would not close when the user clicks elsewhere.
void TrayIcon::ShowMenu() {
  const HMENU menu = calls_.createPopupMenu();
  if (menu == nullptr) return;
  calls_.appendMenuW(menu, MF_STRING, kOpenLog, L"Open log");
  calls_.appendMenuW(menu, MF_STRING, kQuit, L"Quit");
  POINT pointer = {};
  calls_.getCursorPos(&pointer);
  calls_.setForegroundWindow(window_);
  const UINT chosen = static_cast<UINT>(calls_.trackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                              pointer.x, pointer.y, 0, window_, nullptr));
  calls_.destroyMenu(menu);
  calls_.postMessageW(window_, WM_NULL, 0, 0);
  if (chosen == kOpenLog) OpenLog();
  if (chosen == kQuit) stopper_.RequestStop();
}

void TrayIcon::OpenLog() { calls_.shellExecuteW(nullptr, L"open", logPath_.c_str(), nullptr, nullptr, SW_SHOWNORMAL); }

void TrayIcon::OnIconMessage(UINT mouse) {
  if (mouse == WM_RBUTTONUP || mouse == WM_LBUTTONUP) ShowMenu();
  if (mouse == WM_LBUTTONDBLCLK) OpenLog();
}

// The session ends once the message is answered: the run ends in order first.
void TrayIcon::OnSessionEnd(bool ending) {
  if (!ending) return;
  stopper_.RequestStop();
  stopper_.WaitUntilGivenBack(kEndSessionGraceMilliseconds);
}

void TrayIcon::Remove(HWND window) {
  NOTIFYICONDATAW data = IconData(0);
  calls_.shellNotifyIconW(NIM_DELETE, &data);
  calls_.destroyWindow(window);
}

LRESULT TrayIcon::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kIconMessage) {
    OnIconMessage(static_cast<UINT>(lParam));
    return 0;
  }
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    // Explorer started again: its new notification area has no icons.
    NOTIFYICONDATAW data = IconData(NIF_ICON | NIF_MESSAGE | NIF_TIP);
    calls_.shellNotifyIconW(NIM_ADD, &data);
    return 0;
  }
  switch (message) {
    case WM_TIMER:
      if (wParam == kTooltipTimer) UpdateTooltip(false);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      OnSessionEnd(wParam != 0);
      return 0;
    case WM_CLOSE:
      // Asked to close from outside (taskkill without /f): the run ends in
      // order, as by Quit.
      stopper_.RequestStop();
      return 0;
    case kRemoveMessage:
      Remove(window);
      return 0;
    case WM_DESTROY:
      calls_.postQuitMessage(0);
      return 0;
    default:
      return calls_.defWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace stickbridge
