#include "bridge/windows/console.h"

#include <cstdio>
#include <cstdlib>

#include "base/windows/windows_api.h"

namespace stickbridge {

namespace {

constexpr int kEscapeKey = 0x1B;
// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which not every SDK names yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;

}  // namespace

Win32Console::Win32Console() {
  fineTimer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) counterFrequency_ = frequency.QuadPart;
}

Win32Console::~Win32Console() {
  if (fineTimer_ != nullptr) CloseHandle(fineTimer_);
}

bool Win32Console::EscPressed() { return GetAsyncKeyState(kEscapeKey) != 0; }

void Win32Console::Sleep(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

std::int64_t Win32Console::NowMicroseconds() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const std::int64_t seconds = counter.QuadPart / counterFrequency_;
  const std::int64_t rest = counter.QuadPart % counterFrequency_;
  return seconds * 1000000 + rest * 1000000 / counterFrequency_;
}

void Win32Console::SleepMicroseconds(int microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(microseconds) * 10;  // relative, in 100 ns
  if (fineTimer_ != nullptr && SetWaitableTimer(fineTimer_, &due, 0, nullptr, nullptr, FALSE) &&
      WaitForSingleObject(fineTimer_, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  ::Sleep(static_cast<DWORD>((microseconds + 999) / 1000));
}

void Win32Console::Pause() {
  // The shell's own text goes straight to the console handle; anything
  // still in our buffer would land after it.
  std::fflush(stdout);
  std::system("pause");
}

}  // namespace stickbridge
