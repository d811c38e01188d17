#include "bridge/linux/console_signals.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace stickbridge {

namespace {

// End the run during one, the program at any other time.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The faults: when the processor raised one, the handler returns and the
// instruction that faulted meets the action it would have met without us.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
// Taken although they do not end the process: Ctrl+Z, continuing, and a
// resized window. They must not fail a read or a write.
constexpr int kJobControlAndResize[] = {SIGTSTP, SIGCONT, SIGWINCH};

// Shared with the signal handlers, so kept to what they may touch safely.
volatile std::sig_atomic_t runActive = 0;
volatile std::sig_atomic_t stopRequested = 0;
// A stop signal the run has not acted on yet: one that comes as the run is
// ending still ends the program once the run is over.
volatile std::sig_atomic_t unansweredStop = 0;
// Key-by-key mode is what the console wants (keyByKeyWanted) and what the
// terminal has (keyByKeyOn); they differ while the process is stopped or
// in the background. The terminal's own settings are saved the first time
// the mode is taken, which for a job started in the background is when it
// comes to the foreground.
volatile std::sig_atomic_t keyByKeyWanted = 0;
volatile std::sig_atomic_t keyByKeyOn = 0;
volatile std::sig_atomic_t terminalSaved = 0;
volatile std::sig_atomic_t windowResized = 0;
int terminalFd = -1;
// The thread that installed the handlers, the one that changes the mode.
pid_t consoleThread = 0;
cc_t keyByKeyMinimum = 0;
termios savedTerminal;
termios keyByKeyTerminal;
// By signal number: whether the console handles it, and what it replaced.
bool handled[NSIG];
struct sigaction previousActions[NSIG];
struct sigaction previousPipeAction;
sigset_t handledSet;

// Keys left unread are thrown away with the mode, but the change does not
// wait for the output to drain (TCSAFLUSH would, on a terminal stopped by
// Ctrl+S or flow control for ever).
void RestoreTerminal() {
  if (keyByKeyOn && InForeground(terminalFd)) {
    tcflush(terminalFd, TCIFLUSH);
    tcsetattr(terminalFd, TCSANOW, &savedTerminal);
    keyByKeyOn = 0;
  }
}

// Touches the terminal only from the foreground: from the background a
// change of its modes would stop the process.
void TakeKeyByKeyMode() {
  if (!keyByKeyWanted || !InForeground(terminalFd)) return;
  if (!terminalSaved) {
    termios settings;
    if (tcgetattr(terminalFd, &settings) != 0) return;
    savedTerminal = settings;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_cc[VMIN] = keyByKeyMinimum;
    settings.c_cc[VTIME] = 0;
    keyByKeyTerminal = settings;
    terminalSaved = 1;
  }
  tcsetattr(terminalFd, TCSANOW, &keyByKeyTerminal);
  keyByKeyOn = 1;
}

void UnblockSignal(int signalNumber) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool IsOneOf(int signalNumber, const int* first, const int* last) {
  for (; first != last; ++first) {
    if (*first == signalNumber) return true;
  }
  return false;
}

bool IsStopSignal(int signalNumber) { return IsOneOf(signalNumber, std::begin(kStopSignals), std::end(kStopSignals)); }

bool IsJobControlOrResize(int signalNumber) {
  return IsOneOf(signalNumber, std::begin(kJobControlAndResize), std::end(kJobControlAndResize));
}

// Whether the signal's default action ends the process: every one but
// those that stop, continue or are ignored by default, and SIGPIPE, which
// the console ignores (a closed output ends the output, not the program).
bool EndsTheProcessByDefault(int signalNumber) {
  switch (signalNumber) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGPIPE:
      return false;
    default:
      return signalNumber < 32 || (signalNumber >= SIGRTMIN && signalNumber <= SIGRTMAX);
  }
}

bool RaisedByTheProcessor(int signalNumber, const siginfo_t* info) {
  return info != nullptr && info->si_code > 0 &&
         IsOneOf(signalNumber, std::begin(kFaultSignals), std::end(kFaultSignals));
}

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A signal sent to the process may be taken by any thread that does not
// hold it back (a trace's writer), and by one of those precisely while the
// console's thread holds its signals back to change the mode: acted on
// there, it would find the mode half changed. Such a thread passes the
// signal on to the console's thread, which takes it once the change is
// done. A fault stays where it was raised, as does a signal the console's
// thread is gone for.
bool PassedOnToTheConsoleThread(int signalNumber, const siginfo_t* info) {
  if (ThisThread() == consoleThread || RaisedByTheProcessor(signalNumber, info)) return false;
  const int savedErrno = errno;
  const bool passed = syscall(SYS_tgkill, getpid(), consoleThread, signalNumber) == 0;
  errno = savedErrno;
  return passed;
}

// Ends the program as the signal would have without us (its action before
// the console's), but never with the terminal left in key-by-key mode.
void DieBySignal(int signalNumber, const siginfo_t* info) {
  keyByKeyWanted = 0;
  RestoreTerminal();
  sigaction(signalNumber, &previousActions[signalNumber], nullptr);
  if (RaisedByTheProcessor(signalNumber, info)) return;
  UnblockSignal(signalNumber);
  raise(signalNumber);
}

void OnStopSignal(int signalNumber, siginfo_t* info, void*) {
  if (PassedOnToTheConsoleThread(signalNumber, info)) return;
  if (runActive) {
    stopRequested = 1;
    unansweredStop = signalNumber;
    return;
  }
  DieBySignal(signalNumber, info);
}

void OnFatalSignal(int signalNumber, siginfo_t* info, void*) {
  if (PassedOnToTheConsoleThread(signalNumber, info)) return;
  DieBySignal(signalNumber, info);
}

void InstallHandler(int signalNumber, void (*handler)(int, siginfo_t*, void*));

// Ctrl+Z: the shell gets its terminal back as it gave it, the process
// stops, and once it continues key-by-key mode is taken again, whatever
// the shell left the terminal in (if the process is in the foreground: a
// job continued by `bg` takes it when `fg` brings it back, see
// KeepKeyByKeyMode).
void OnSuspend(int signalNumber, siginfo_t* info, void*) {
  if (PassedOnToTheConsoleThread(signalNumber, info)) return;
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
  TakeKeyByKeyMode();
  errno = savedErrno;
}

// Also after a stop the console could not see coming (SIGSTOP), or `fg` of
// a job that was stopped in the background.
void OnContinue(int signalNumber, siginfo_t* info, void*) {
  if (PassedOnToTheConsoleThread(signalNumber, info)) return;
  const int savedErrno = errno;
  TakeKeyByKeyMode();
  errno = savedErrno;
}

void OnWindowResize(int, siginfo_t*, void*) { windowResized = 1; }

void InstallHandler(int signalNumber, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_mask = handledSet;
  // No SA_RESTART for the stop signals: they must cut a sleep or a wait
  // short.
  action.sa_flags = SA_SIGINFO | (IsJobControlOrResize(signalNumber) ? SA_RESTART : 0);
  sigaction(signalNumber, &action, nullptr);
}

void (*HandlerFor(int signalNumber))(int, siginfo_t*, void*) {
  if (IsStopSignal(signalNumber)) return OnStopSignal;
  if (signalNumber == SIGTSTP) return OnSuspend;
  if (signalNumber == SIGCONT) return OnContinue;
  if (signalNumber == SIGWINCH) return OnWindowResize;
  return OnFatalSignal;
}

bool Handles(int signalNumber) { return EndsTheProcessByDefault(signalNumber) || IsJobControlOrResize(signalNumber); }

// Holds back the console's signals while the mode they act on changes, so
// that a handler never sees it half changed; they arrive when it ends.
class SignalsHeld {
 public:
  SignalsHeld() { sigprocmask(SIG_BLOCK, &handledSet, &previous_); }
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
  consoleThread = ThisThread();
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previousPipeAction);
  sigemptyset(&handledSet);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    handled[signalNumber] = false;
    if (!Handles(signalNumber) || sigaction(signalNumber, nullptr, &previousActions[signalNumber]) != 0) continue;
    // What the user's shell or nohup chose to ignore stays ignored; the
    // signals that only end the process are taken over only from their
    // default, so that a profiler's SIGPROF or a sanitizer's SIGSEGV stay
    // theirs.
    const struct sigaction& previous = previousActions[signalNumber];
    const bool byHandler = (previous.sa_flags & SA_SIGINFO) != 0;
    const bool ignored = !byHandler && previous.sa_handler == SIG_IGN;
    const bool byDefault = !byHandler && previous.sa_handler == SIG_DFL;
    const bool consoleSignal = IsStopSignal(signalNumber) || signalNumber == SIGTSTP || signalNumber == SIGCONT;
    // Ignoring SIGWINCH is what its default does too: taking it over from
    // either changes nothing but that the console learns of a resize.
    if (signalNumber == SIGWINCH) {
      handled[signalNumber] = ignored || byDefault;
    } else {
      handled[signalNumber] = consoleSignal ? !ignored : byDefault;
    }
    if (handled[signalNumber]) sigaddset(&handledSet, signalNumber);
  }
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (handled[signalNumber]) InstallHandler(signalNumber, HandlerFor(signalNumber));
  }
}

void RemoveConsoleSignals() {
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (handled[signalNumber]) sigaction(signalNumber, &previousActions[signalNumber], nullptr);
    handled[signalNumber] = false;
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
  if (unanswered != 0) DieBySignal(unanswered, nullptr);
}

bool TakeWindowResize() {
  if (windowResized == 0) return false;
  windowResized = 0;
  return true;
}

bool StopPending() { return stopRequested != 0; }

bool TakeStopRequest() {
  if (stopRequested == 0) return false;
  unansweredStop = 0;
  return true;
}

void EnterKeyByKeyMode(int fd, cc_t minimumBytes) {
  const SignalsHeld held;
  terminalFd = fd;
  keyByKeyMinimum = minimumBytes;
  terminalSaved = 0;
  keyByKeyWanted = 1;
  TakeKeyByKeyMode();
}

void KeepKeyByKeyMode() {
  if (!keyByKeyWanted || keyByKeyOn) return;
  const SignalsHeld held;
  TakeKeyByKeyMode();
}

void LeaveKeyByKeyMode() {
  const SignalsHeld held;
  keyByKeyWanted = 0;
  RestoreTerminal();
}

}  // namespace stickbridge
