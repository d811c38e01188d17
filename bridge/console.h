#pragma once

#include <cstddef>

#include "base/fine_clock.h"
#include "base/text_output.h"

namespace stickbridge {

// The program's console: where every line goes, the ESC key, the clock of the
// poll cycle (its passes and the link's finer waits) and the final wait for a
// key. Each platform supplies one; tests supply a scripted one.
class Console : public TextOutput, public FineClock {
 public:
  // Brackets one bridge run: while it lasts a stop signal ends the run
  // instead of the program.
  virtual void BeginRun() = 0;
  virtual void EndRun() = 0;

  // Brackets the part of a run that tests the ESC key, which begins only
  // once the joystick and the port are ready, so that a run that fails to
  // start leaves the console's input as it found it. A console whose key
  // test needs no mode of its own keeps these empty.
  virtual void BeginKeyWatch() {}
  virtual void EndKeyWatch() {}

  // One test of the ESC key; true when it was pressed.
  virtual bool EscPressed() = 0;
  // True when ESC can only be seen by testing for it, so that a wait must
  // test it every pass; false when there is no key to watch (no terminal),
  // and a wait may sleep until it has something to do.
  virtual bool KeyWatchNeedsPasses() { return true; }
  // True once the user asked the run to stop by other means than ESC
  // (a signal); costs no system call.
  virtual bool StopRequested() = 0;

  // Waits, or less when a stop is requested meanwhile.
  virtual void Sleep(int milliseconds) = 0;
  // Waits until the clock (NowMicroseconds) reads this, or less when a stop
  // is requested meanwhile; returns at once when it already has. Paces
  // passes by their start, so the time a pass's exchange took is not added.
  virtual void SleepUntil(std::int64_t microseconds) = 0;

  // The console's "Press any key to continue . . . " wait.
  virtual void Pause() = 0;

  // How many columns wide the terminal that standard output shows on is
  // now, so that a line drawn in place can stay within one line of it; 0
  // when that is not known or standard output is no terminal. Cheap enough
  // for every drawing of a line.
  virtual int ColumnsWide() { return 0; }
};

// Keeps a console in its run mode for the life of a scope.
class RunScope {
 public:
  explicit RunScope(Console& console) : console_(console) { console_.BeginRun(); }
  ~RunScope() { console_.EndRun(); }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  Console& console_;
};

// Keeps a console watching the ESC key for the life of a scope.
class KeyWatchScope {
 public:
  explicit KeyWatchScope(Console& console) : console_(console) { console_.BeginKeyWatch(); }
  ~KeyWatchScope() { console_.EndKeyWatch(); }
  KeyWatchScope(const KeyWatchScope&) = delete;
  KeyWatchScope& operator=(const KeyWatchScope&) = delete;

 private:
  Console& console_;
};

}  // namespace stickbridge
