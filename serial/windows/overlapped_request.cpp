#include "serial/windows/overlapped_request.h"

namespace stickbridge {

namespace {

// Windows 10 1803 and later know this flag; the SDK headers of some
// compilers do not name it yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;
// A waitable timer counts in 100 ns units; a negative due time is relative.
constexpr LONGLONG kTimerUnitsPerMicrosecond = 10;
// A cancelled request is given back within microseconds by a sound driver.
constexpr DWORD kCancelGraceMilliseconds = 100;
// How much later than its timer a deadline's wait gives up by itself, should
// the timer never fire: a tick of the system's coarse clock and some.
constexpr DWORD kDeadlineBackstopMilliseconds = 50;

}  // namespace

bool OverlappedRequest::Prepare() {
  event_.Reset(calls_.createEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event_.IsOpen()) return false;
  timer_.Reset(calls_.createWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS));
  fineTimer_ = timer_.IsOpen();
  // Before Windows 10 1803 an ordinary timer, as fine as the clock rate the
  // run's console set.
  if (!fineTimer_) timer_.Reset(calls_.createWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
  if (!timer_.IsOpen()) return false;
  *block_ = Block{};
  block_->overlapped.hEvent = event_.Get();
  return true;
}

void OverlappedRequest::Release() {
  event_.Reset();
  timer_.Reset();
}

void OverlappedRequest::ArmDeadline(std::int64_t microseconds) {
  LARGE_INTEGER due;
  due.QuadPart = -kTimerUnitsPerMicrosecond * (microseconds > 0 ? microseconds : 0);
  deadlineMilliseconds_ = static_cast<DWORD>((microseconds + 999) / 1000) + kDeadlineBackstopMilliseconds;
  calls_.setWaitableTimer(timer_.Get(), &due, 0, nullptr, nullptr, FALSE);
}

OverlappedRequest::Result OverlappedRequest::Finish(HANDLE port, BOOL started) {
  return Conclude(port, started, true, 0);
}

OverlappedRequest::Result OverlappedRequest::FinishWithin(HANDLE port, BOOL started, DWORD boundMilliseconds) {
  return Conclude(port, started, false, boundMilliseconds);
}

OverlappedRequest::Result OverlappedRequest::Conclude(HANDLE port, BOOL started, bool toDeadline,
                                                      DWORD boundMilliseconds) {
  bool cancelled = false;
  if (!started) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return {Outcome::Failed, 0, error};
    if (!AwaitCompletion(toDeadline, boundMilliseconds)) {
      calls_.cancelIoEx(port, Overlapped());
      cancelled = true;
      if (!AwaitCompletion(false, kCancelGraceMilliseconds)) {
        Abandon();
        return {Outcome::Abandoned, 0, ERROR_TIMEOUT};
      }
    }
  }
  DWORD transferred = 0;
  if (calls_.getOverlappedResult(port, Overlapped(), &transferred, FALSE)) {
    return {Outcome::Completed, transferred, 0};
  }
  const DWORD error = GetLastError();
  if (cancelled && error == ERROR_OPERATION_ABORTED) return {Outcome::RanOut, transferred, 0};
  // Its event was set, yet the driver says it is still going on.
  if (error == ERROR_IO_INCOMPLETE) {
    Abandon();
    return {Outcome::Abandoned, 0, ERROR_TIMEOUT};
  }
  return {Outcome::Failed, transferred, error};
}

// The request's event comes first: a request that completed as the timer
// fired counts as completed.
bool OverlappedRequest::AwaitCompletion(bool toDeadline, DWORD boundMilliseconds) {
  if (!toDeadline) {
    const HANDLE event = event_.Get();
    return calls_.waitForMultipleObjects(1, &event, FALSE, boundMilliseconds) == WAIT_OBJECT_0;
  }
  const HANDLE both[] = {event_.Get(), timer_.Get()};
  return calls_.waitForMultipleObjects(2, both, FALSE, deadlineMilliseconds_) == WAIT_OBJECT_0;
}

void OverlappedRequest::SleepOutDeadline() {
  const HANDLE timer = timer_.Get();
  calls_.waitForMultipleObjects(1, &timer, FALSE, deadlineMilliseconds_);
}

// The driver may still complete the request at any time and write into its
// block, so the block is left to it for good (a few hundred bytes, once per
// broken driver) and the next request gets a fresh one with a fresh event.
void OverlappedRequest::Abandon() {
  static_cast<void>(block_.release());
  block_ = std::make_unique<Block>();
  event_.Reset(calls_.createEventW(nullptr, TRUE, FALSE, nullptr));
  block_->overlapped.hEvent = event_.Get();
}

}  // namespace stickbridge
