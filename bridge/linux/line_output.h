#pragma once

#include <cstddef>

#include "base/linux/unique_fd.h"

namespace stickbridge {

// Standard output as the console writes it: lines that must go out, which
// are waited for, and lines that may be dropped, which are written only if
// the output takes them without waiting. A line the output takes only part
// of is finished before anything else is written, so no line is ever torn
// or interleaved. A failed output ends the output, not the program.
class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}

  // Waits until the output has taken all of the text.
  void Write(const char* text, std::size_t length);
  // False when the line was not written (a full output, or a failed one).
  bool TryWrite(const char* text, std::size_t length);
  bool Broken() const { return broken_; }

  // Brackets a run, whose lines may be dropped: it holds a non-blocking
  // description of the output for it, and at its end the output is given
  // what is left of a line.
  void BeginRun();
  void EndRun();

 private:
  bool SendUnsent(bool wait);
  void KeepUnsent(const char* text, std::size_t length);

  const int fd_;
  // A description of the output of our own, non-blocking, so that a line
  // can be tried without changing the flags of one shared with the shell.
  // Held for a run; none when the output is not a pipe or a device.
  UniqueFd lineFd_;
  bool broken_ = false;
  char unsent_[1024] = {};
  std::size_t unsentCount_ = 0;
};

}  // namespace stickbridge
