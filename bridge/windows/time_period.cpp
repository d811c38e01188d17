/*
 * Forwards the two timer-period calls to winmm, which the first of them loads through one static
 * object shared by the process. That object keeps both functions or neither, so a period is not
 * begun where the function to end it is missing. With neither, both calls answer TIMERR_NOCANDO.
 */
#include "bridge/windows/time_period.h"

// After windows.h: only its constants are used; winmm is loaded at run time.
#include <mmsystem.h>

#include "base/windows/library_function.h"

namespace stickbridge {

namespace {

class TimePeriodLibrary {
 public:
  using Function = UINT(WINAPI*)(UINT);

  static TimePeriodLibrary& OfProcess() {
    // Initialised once, even when several threads make the first call together; its destructor
    // frees the library at normal process exit.
    static TimePeriodLibrary library;
    return library;
  }
  UINT Begin(UINT period) const { return begin_ != nullptr ? begin_(period) : TIMERR_NOCANDO; }
  UINT End(UINT period) const { return end_ != nullptr ? end_(period) : TIMERR_NOCANDO; }

 private:
  TimePeriodLibrary() : library_(LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (library_ == nullptr) return;
    if (!FindLibraryFunction(library_, "timeBeginPeriod", begin_) ||
        !FindLibraryFunction(library_, "timeEndPeriod", end_)) {
      begin_ = end_ = nullptr;
    }
  }
  ~TimePeriodLibrary() {
    if (library_ != nullptr) FreeLibrary(library_);
  }
  TimePeriodLibrary(const TimePeriodLibrary&) = delete;
  TimePeriodLibrary& operator=(const TimePeriodLibrary&) = delete;

  const HMODULE library_;
  Function begin_ = nullptr;
  Function end_ = nullptr;
};

}  // namespace

UINT WINAPI SystemTimeBeginPeriod(UINT period) { return TimePeriodLibrary::OfProcess().Begin(period); }
UINT WINAPI SystemTimeEndPeriod(UINT period) { return TimePeriodLibrary::OfProcess().End(period); }

}  // namespace stickbridge
