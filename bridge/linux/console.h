#pragma once

#include <cstddef>

#include "bridge/console.h"
#include "bridge/escape_key.h"
#include "bridge/linux/line_output.h"

namespace stickbridge {

// The console on a POSIX terminal. While the run watches the ESC key the
// terminal is in non-canonical, no-echo mode so that ESC can be read key by
// key; that mode is given back before the process stops (Ctrl+Z), taken
// again when it continues, and given back before any signal ends the
// program (see console_signals.h). Its output is a LineOutput, whose log
// lines may be dropped but never wait.
// The signal handling and the saved terminal settings are the process's, so
// only one PosixConsole may exist at a time.
class PosixConsole : public StandardOutputConsole {
 public:
  explicit PosixConsole(int inputFd, int outputFd = 1);
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  // Waits until the output has taken all of the text.
  void Write(const char* text, std::size_t length) override;
  // Writes the line only if the output takes it without waiting. A line the
  // output takes only part of is finished before anything else is written,
  // so no line is ever torn or interleaved.
  bool TryWrite(const char* text, std::size_t length) override;
  // Begins on a line of its own where standard error shares standard
  // output's file, pipe or socket (a log file, the journal) and standard
  // output left a line open, as "ERROR!!!" does; on a terminal, and on
  // streams of their own, the text goes out as it is.
  void WriteError(const char* text, std::size_t length) override;

  void BeginRun() override;
  void EndRun() override;
  void BeginKeyWatch() override;
  void EndKeyWatch() override;
  bool EscPressed() override;
  // Only a terminal has keys to watch.
  bool KeyWatchNeedsPasses() override { return watchingKeys_; }
  bool StopRequested() override;
  void Sleep(int milliseconds) override;
  void SleepUntil(std::int64_t microseconds) override;
  std::int64_t NowMicroseconds() override;
  void SleepMicroseconds(int microseconds) override;
  void Pause() override;

 private:
  void ReadOneByte();
  void NoteLineEnd(const char* text, std::size_t length);

  const int inputFd_;
  const bool inputIsTerminal_;
  const int outputFd_;
  LineOutput output_;
  // Whether the last byte written to standard output's file was not a line break.
  bool lineOpen_ = false;
  bool watchingKeys_ = false;
  EscapeKeyDetector escapeKey_;
};

}  // namespace stickbridge
