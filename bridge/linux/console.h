#pragma once

#include "bridge/console.h"
#include "bridge/escape_key.h"

namespace stickbridge {

// The console on a POSIX terminal. During a run the terminal is in
// non-canonical, no-echo mode so that ESC can be read key by key, and
// SIGINT, SIGTERM and SIGHUP end the run rather than the program. At any
// other time those signals end the program, with the terminal restored.
// The signal handling and the saved terminal settings are the process's, so
// only one PosixConsole may exist at a time.
class PosixConsole : public StandardOutputConsole {
 public:
  explicit PosixConsole(int inputFd);
  ~PosixConsole() override;
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;

  void BeginRun() override;
  void EndRun() override;
  bool EscPressed() override;
  bool StopRequested() override;
  void Sleep(int milliseconds) override;
  std::int64_t NowMicroseconds() override;
  void SleepMicroseconds(int microseconds) override;
  void Pause() override;

 private:
  const int inputFd_;
  const bool inputIsTerminal_;
  bool watchingKeys_ = false;
  EscapeKeyDetector escapeKey_;
};

}  // namespace stickbridge
