#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bridge/windows/console_calls.h"

namespace stickbridge {

// Standard output and error once a run has begun: no write waits for them.
// A console whose window is in Edit > Mark or paused, or a pipe whose reader
// stopped, blocks every write to it, so the text goes out on a writer thread
// of its own, from a bounded queue, in the order it was written across both
// streams. A line the queue has no room for is dropped whole and counted; a
// line that may be lost (a log line) is taken only while the writer is less
// than half a queue behind, which keeps the rest of the queue for the lines
// that must not be: the causes and the close-down.
//
// A thread rather than overlapped writes, because a console handle does no
// overlapped I/O at all, and the standard handles a program inherits were
// opened by its parent without FILE_FLAG_OVERLAPPED.
class Win32ConsoleOutput {
 public:
  enum class Stream { kOutput, kError };

  explicit Win32ConsoleOutput(const Win32ConsoleCalls& calls);
  // Finish, if the program did not.
  ~Win32ConsoleOutput();
  Win32ConsoleOutput(const Win32ConsoleOutput&) = delete;
  Win32ConsoleOutput& operator=(const Win32ConsoleOutput&) = delete;

  // From here on the text is queued; until then each write waits, as the
  // questions must be seen before they are answered.
  void StartQueueing() { queueing_ = true; }
  bool Queueing() const { return queueing_ && !finished_; }

  // Queues the text, or drops and counts it when the queue has no room.
  void Write(Stream stream, const char* text, std::size_t length);
  // Queues the text only while the writer is less than half a queue behind;
  // false when it was left out (not counted: the caller counts its own).
  bool TryWrite(Stream stream, const char* text, std::size_t length);
  // Waits up to the time given for everything queued to be written; true
  // when it was. Makes no call when nothing waits.
  bool AwaitWritten(DWORD milliseconds);
  // Lines left out for want of room.
  std::uint64_t DroppedLines() const;

  // The end of the program: what waits gets a short while to go out, then
  // standard error says how many lines were lost, if any, and the writer is
  // let go; a writer still held by a blocked write is left to the process's
  // end, its write cancelled where the system can.
  void Finish();

  // What the program's thread and the writer thread share.
  struct Shared;

 private:
  bool Start();

  const std::shared_ptr<Shared> shared_;
  HANDLE thread_ = nullptr;
  bool queueing_ = false;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace stickbridge
