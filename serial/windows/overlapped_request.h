#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/windows/unique_handle.h"
#include "base/windows/windows_api.h"
#include "serial/windows/serial_calls.h"

namespace stickbridge {

// One overlapped request at a time on a port's handle, never waited for
// past its bound: a request still pending then is cancelled, and one the
// driver does not give back even then is abandoned with the memory it
// writes to, so that the thread goes on whatever the driver does.
//
// A wait with a deadline ends on the port's own waitable timer, a
// high-resolution one where the system has it, armed for the deadline the
// program gave: never on a driver's time-out, which is a kernel timer that
// ends on the system's 15.6 ms tick.
class OverlappedRequest {
 public:
  // Bytes a request reads into or writes from: the request's own, so that an
  // abandoned one never writes into memory someone else owns.
  static constexpr std::size_t kCapacity = 512;

  enum class Outcome {
    Completed,  // by the driver, well or with nothing
    Failed,     // the driver refused it or ended it with an error
    RanOut,     // its time was up, and the cancel ended it
    Abandoned,  // the driver gave it back neither in time nor once cancelled
  };
  struct Result {
    Outcome outcome;
    DWORD transferred;
    DWORD error;  // for Failed, and ERROR_TIMEOUT for Abandoned
  };

  explicit OverlappedRequest(const Win32SerialCalls& calls) : calls_(calls) {}
  ~OverlappedRequest() = default;
  OverlappedRequest(const OverlappedRequest&) = delete;
  OverlappedRequest& operator=(const OverlappedRequest&) = delete;

  // Makes the request's event and timer; false, with GetLastError's code,
  // when the system refuses them. Whether the timer is a fine one.
  bool Prepare();
  bool FineTimer() const { return fineTimer_; }
  void Release();

  std::uint8_t* Bytes() { return block_->bytes; }
  OVERLAPPED* Overlapped() { return &block_->overlapped; }

  // Arms the timer for the end of a wait, this far from now.
  void ArmDeadline(std::int64_t microseconds);
  // Ends a request that `started` (its call's result) began: waits for it
  // until the armed deadline, or at most boundMilliseconds when it has none.
  Result Finish(HANDLE port, BOOL started);
  Result FinishWithin(HANDLE port, BOOL started, DWORD boundMilliseconds);
  // Sleeps until the armed deadline.
  void SleepOutDeadline();

 private:
  struct Block {
    OVERLAPPED overlapped;
    std::uint8_t bytes[kCapacity];
  };

  Result Conclude(HANDLE port, BOOL started, bool toDeadline, DWORD boundMilliseconds);
  bool AwaitCompletion(bool toDeadline, DWORD boundMilliseconds);
  void Abandon();

  const Win32SerialCalls calls_;
  std::unique_ptr<Block> block_ = std::make_unique<Block>();
  UniqueHandle event_;
  UniqueHandle timer_;
  bool fineTimer_ = false;
  // How long the armed deadline was, for the backstop of its wait.
  DWORD deadlineMilliseconds_ = 0;
};

}  // namespace stickbridge
