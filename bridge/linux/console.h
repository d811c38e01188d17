#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "bridge/console.h"
#include "bridge/escape_key.h"
#include "bridge/linux/line_output.h"

namespace stickbridge {

// The console on a Linux terminal. While the run watches the ESC key the
// terminal is in non-canonical, no-echo mode so that ESC can be read key by
// key; that mode is given back before the process stops (Ctrl+Z), taken
// again when it continues, and given back before any signal ends the
// program (see console_signals.h). Standard output and error are each a
// LineOutput: from the first run on no line waits for them (what they do
// not take at once is queued, and given out at each pass, in each sleep and
// while the closing key is awaited), and the end of the program gives
// what is left a second to go out.
// The signal handling and the saved terminal settings are the process's, so
// only one LinuxConsole may exist at a time.
class LinuxConsole : public Console {
 public:
  explicit LinuxConsole(int inputFd, int outputFd = 1, int errorFd = 2);
  ~LinuxConsole() override;
  LinuxConsole(const LinuxConsole&) = delete;
  LinuxConsole& operator=(const LinuxConsole&) = delete;

  // Never waits once a run has begun: what the output does not take at
  // once is queued.
  void Write(const char* text, std::size_t length) override;
  void WriteError(const char* text, std::size_t length) override;
  // Writes the line only if the output takes it without waiting. A line the
  // output takes only part of is finished before anything else is written,
  // so no line is ever torn or interleaved.
  bool TryWrite(const char* text, std::size_t length) override;

  void BeginRun() override;
  void EndRun() override;
  void BeginKeyWatch() override;
  void EndKeyWatch() override;
  bool KeyWatchNeedsPasses() override { return watchingKeys_; }
  bool EscPressed() override;
  bool StopRequested() override;
  void Sleep(int milliseconds) override;
  void SleepUntil(std::int64_t microseconds) override;
  std::int64_t NowMicroseconds() override;
  void SleepMicroseconds(int microseconds) override;
  void Pause() override;
  // Asks the terminal (TIOCGWINSZ) the first time and after each resize of
  // its window, else answers what it said.
  int ColumnsWide() override;

 private:
  // sharedType: the type of the file both outputs write to, 0 for none.
  LinuxConsole(int inputFd, int outputFd, int errorFd, mode_t sharedType);
  void ReadOneByte();
  bool OutputWaiting() const;
  void DrainOutput();
  nfds_t OutputPollSet(pollfd (&set)[3], int inputFd) const;
  void SleepDrainingOutput(int milliseconds);
  void NoteLineEnd(const char* text, std::size_t length);
  void AwaitKeyDrainingOutput();
  void FinishOutput();

  const int inputFd_;
  const bool inputIsTerminal_;
  LineOutput output_;
  LineOutput errors_;
  // Standard error's lines go through standard output's queue when both
  // are the same pipe, socket or terminal, so that they keep their order.
  LineOutput& errorOutput_;
  // Standard output and error are one file, pipe or socket (not a
  // terminal), and the last line written to the first is not finished.
  const bool sharedFile_;
  bool lineOpen_ = false;
  bool watchingKeys_ = false;
  EscapeKeyDetector escapeKey_;
  int columns_ = -1;  // not asked yet
};

}  // namespace stickbridge
