#pragma once

#include <cstddef>
#include <cstdint>

#include "base/linux/unique_fd.h"
#include "bridge/line_queue.h"

namespace stickbridge {

// Standard output or error as the console writes it. Once it queues, no
// write waits: what the output does not take at once waits in a queue, in
// order, and goes out as the output drains (at the next write, or when
// the console drains it); a line the queue has no room for is dropped and
// counted. Lines that may be dropped (the log lines) are written only when
// nothing waits and the output takes them at once. A line the output takes
// only part of is finished before anything else is written, so no line is
// ever torn or interleaved. A failed output ends the output, not the
// program.
class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}

  // Until the first run the output waits for every line (the questions
  // must be seen before they are answered, and nothing is held yet); from
  // then on it queues.
  void StartQueueing();

  void Write(const char* text, std::size_t length);
  // False when the line was not written (something waits, a full output,
  // or a failed one).
  bool TryWrite(const char* text, std::size_t length);

  // Gives the output what waits, as much as it takes at once; true when
  // nothing is left waiting.
  bool Drain();
  bool Waiting() const { return !queue_.Empty(); }
  // What to poll for POLLOUT while something waits.
  int Fd() const { return fd_; }
  // Drains, waiting for the output up to the time given (the end of the
  // program gives what waits a short while to go out).
  void DrainFor(int milliseconds);

  // Lines the queue had no room for.
  std::uint64_t DroppedLines() const { return queue_.DroppedLines(); }

 private:
  enum class Way { kOwnDescription, kSocket, kWritableFirst };

  // What one write put out: the bytes taken, 0 when the output takes
  // nothing now; a failure marks the output broken.
  std::size_t WriteNow(const char* text, std::size_t length);
  void QueueRest(const char* text, std::size_t length, std::size_t taken);
  void WaitUntilDrained();
  void WriteWaiting(const char* text, std::size_t length);

  const int fd_;
  // How a write is kept from waiting: through a description of the output
  // of our own, non-blocking, so that the flags of the one shared with the
  // shell stay as they are (a pipe or a device); with MSG_DONTWAIT (a
  // socket, such as the journal's); or, where neither is possible, by
  // writing only when the output says it is writable.
  Way way_ = Way::kWritableFirst;
  UniqueFd ownFd_;
  bool queueing_ = false;
  bool broken_ = false;
  LineQueue queue_;
};

}  // namespace stickbridge
