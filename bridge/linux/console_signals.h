#pragma once

#include <termios.h>

namespace stickbridge {

// The console's signals and the terminal's key-by-key mode. Both are the
// process's, shared with the signal handlers, so there is one of each.
//
// SIGINT, SIGTERM and SIGHUP end a run rather than the program while one
// lasts; at any other time they end the program, as every other signal
// whose default action ends the process always does (SIGQUIT, SIGUSR1,
// SIGALRM, SIGXCPU, the real-time signals, the faults...), with the
// terminal restored first. Ctrl+Z gives the terminal back before the
// process stops, and key-by-key mode is taken again when it continues in
// the foreground. A signal ignored when the handlers were installed stays
// ignored, and SIGPIPE is ignored while they are. SIGWINCH, which does
// nothing by default, is noted for TakeWindowResize.
// The thread that installs the handlers is the one that acts on these
// signals: another that takes one (a trace's writer) passes it on to it.
void InstallConsoleSignals();
void RemoveConsoleSignals();

// Brackets a run. A stop signal that came as the run ended and was never
// acted on ends the program when the run does.
void BeginRunSignals();
void EndRunSignals();
// Whether a stop was asked for in the run; costs no system call. Taking it
// marks it as acted on.
bool StopPending();
bool TakeStopRequest();

// True once the terminal's window changed its size (SIGWINCH) since the
// last call; costs no system call. Taking it clears it.
bool TakeWindowResize();

// True unless another process group has the terminal: touching its modes or
// reading it from the background would stop the process.
bool InForeground(int fd);

// Non-canonical, no-echo mode, with how the terminal was remembered.
// minimumBytes 0 makes a read return at once; 1 makes it wait for a key.
// Taken only while the process is in the terminal's foreground: a job in
// the background leaves the terminal alone (touching it would stop the
// job) until KeepKeyByKeyMode finds it in the foreground.
void EnterKeyByKeyMode(int fd, cc_t minimumBytes);
void LeaveKeyByKeyMode();
// Takes key-by-key mode where it is wanted but not on: after `fg` of a job
// that ran in the background (the shell sends no signal then). Costs no
// system call while the mode is on.
void KeepKeyByKeyMode();

// Key-by-key mode for the life of a scope.
class KeyByKeyScope {
 public:
  KeyByKeyScope(int fd, cc_t minimumBytes) { EnterKeyByKeyMode(fd, minimumBytes); }
  ~KeyByKeyScope() { LeaveKeyByKeyMode(); }
  KeyByKeyScope(const KeyByKeyScope&) = delete;
  KeyByKeyScope& operator=(const KeyByKeyScope&) = delete;
};

}  // namespace stickbridge
