#include "bridge/linux/console_signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace stickbridge {

namespace {

// End the run during one, the program at any other time.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// End the program whenever they come (Ctrl+\ sends SIGQUIT).
constexpr int kFatalSignals[] = {SIGQUIT};
// Every signal the console handles, in the order of its tables below.
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};

// Shared with the signal handlers, so kept to what they may touch safely.
volatile std::sig_atomic_t runActive = 0;
volatile std::sig_atomic_t stopRequested = 0;
// A stop signal the run has not acted on yet: one that comes as the run is
// ending still ends the program once the run is over.
volatile std::sig_atomic_t unansweredStop = 0;
// Key-by-key mode is what the console wants (keyByKeyWanted) and what the
// terminal has (keyByKeyOn); they differ while the process is stopped.
volatile std::sig_atomic_t keyByKeyWanted = 0;
volatile std::sig_atomic_t keyByKeyOn = 0;
int terminalFd = -1;
termios savedTerminal;
termios keyByKeyTerminal;
bool handlerInstalled[std::size(kHandledSignals)];
struct sigaction previousActions[std::size(kHandledSignals)];
struct sigaction previousPipeAction;

void RestoreTerminal() {
  if (keyByKeyOn && InForeground(terminalFd)) {
    tcsetattr(terminalFd, TCSAFLUSH, &savedTerminal);
    keyByKeyOn = 0;
  }
}

void ResumeKeyByKeyMode() {
  if (keyByKeyWanted && InForeground(terminalFd)) {
    tcsetattr(terminalFd, TCSANOW, &keyByKeyTerminal);
    keyByKeyOn = 1;
  }
}

void UnblockSignal(int signalNumber) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Ends the program as the signal would have without us, but never with
// the terminal left in key-by-key mode.
void DieBySignal(int signalNumber) {
  keyByKeyWanted = 0;
  RestoreTerminal();
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signalNumber, &fallback, nullptr);
  UnblockSignal(signalNumber);
  raise(signalNumber);
}

void OnStopSignal(int signalNumber) {
  if (runActive) {
    stopRequested = 1;
    unansweredStop = signalNumber;
    return;
  }
  DieBySignal(signalNumber);
}

void OnFatalSignal(int signalNumber) { DieBySignal(signalNumber); }

void InstallHandler(int signalNumber, void (*handler)(int));

// Ctrl+Z: the shell gets its terminal back as it gave it, the process
// stops, and once it continues key-by-key mode is taken again, whatever
// the shell left the terminal in.
void OnSuspend(int signalNumber) {
  const int savedErrno = errno;
  RestoreTerminal();
  struct sigaction stop = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signalNumber, &stop, nullptr);
  UnblockSignal(signalNumber);
  raise(signalNumber);
  // Continued.
  InstallHandler(signalNumber, OnSuspend);
  ResumeKeyByKeyMode();
  errno = savedErrno;
}

// Also after a stop the console could not see coming (SIGSTOP), or `fg` of
// a job that was running in the background.
void OnContinue(int) {
  const int savedErrno = errno;
  ResumeKeyByKeyMode();
  errno = savedErrno;
}

void InstallHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int other : kHandledSignals) sigaddset(&action.sa_mask, other);
  // No SA_RESTART for the stop signals: they must cut a sleep or a wait
  // short. Stopping and continuing must not fail a read or a write.
  const bool isJobControl = signalNumber == SIGTSTP || signalNumber == SIGCONT;
  action.sa_flags = isJobControl ? SA_RESTART : 0;
  sigaction(signalNumber, &action, nullptr);
}

void (*HandlerFor(int signalNumber))(int) {
  for (const int stop : kStopSignals) {
    if (stop == signalNumber) return OnStopSignal;
  }
  for (const int fatal : kFatalSignals) {
    if (fatal == signalNumber) return OnFatalSignal;
  }
  return signalNumber == SIGTSTP ? OnSuspend : OnContinue;
}

// Holds back the console's signals while the mode they act on changes, so
// that a handler never sees it half changed; they arrive when it ends.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kHandledSignals) sigaddset(&set, signalNumber);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

// A terminal that is not the process's controlling one has no foreground
// to lose.
bool InForeground(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground == -1 || foreground == getpgrp();
}

void InstallConsoleSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previousPipeAction);
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i) {
    sigaction(kHandledSignals[i], nullptr, &previousActions[i]);
    // What the user's shell or nohup chose to ignore stays ignored.
    handlerInstalled[i] = previousActions[i].sa_handler != SIG_IGN;
    if (handlerInstalled[i]) InstallHandler(kHandledSignals[i], HandlerFor(kHandledSignals[i]));
  }
}

void RemoveConsoleSignals() {
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i) {
    if (handlerInstalled[i]) sigaction(kHandledSignals[i], &previousActions[i], nullptr);
  }
  sigaction(SIGPIPE, &previousPipeAction, nullptr);
}

void BeginRunSignals() {
  stopRequested = 0;
  unansweredStop = 0;
  runActive = 1;
}

void EndRunSignals() {
  int unanswered = 0;
  {
    const SignalsHeld held;
    unanswered = unansweredStop;
    unansweredStop = 0;
    runActive = 0;
  }
  // A stop signal that came after the run last looked ends the program now,
  // as it would have a moment later.
  if (unanswered != 0) DieBySignal(unanswered);
}

bool StopPending() { return stopRequested != 0; }

bool TakeStopRequest() {
  if (stopRequested == 0) return false;
  unansweredStop = 0;
  return true;
}

void EnterKeyByKeyMode(int fd, cc_t minimumBytes) {
  const SignalsHeld held;
  termios settings;
  if (tcgetattr(fd, &settings) != 0) return;
  savedTerminal = settings;
  terminalFd = fd;
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = minimumBytes;
  settings.c_cc[VTIME] = 0;
  keyByKeyTerminal = settings;
  keyByKeyWanted = 1;
  keyByKeyOn = 1;
  tcsetattr(fd, TCSANOW, &settings);
}

void LeaveKeyByKeyMode() {
  const SignalsHeld held;
  keyByKeyWanted = 0;
  RestoreTerminal();
}

}  // namespace stickbridge
