#include "bridge/linux/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// True unless another process group has the terminal: touching its modes or
// reading it from the background would stop the process. A terminal that
// is not the process's controlling one has no foreground to lose.
bool InForeground(int fd) {
  const pid_t foreground = tcgetpgrp(fd);
  return foreground == -1 || foreground == getpgrp();
}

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

// Switches the terminal to non-canonical, no-echo mode, remembering how it
// was. minimumBytes 0 makes a read return at once; 1 makes it wait for a key.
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

// Key-by-key mode for the life of a scope.
class KeyByKeyScope {
 public:
  KeyByKeyScope(int fd, cc_t minimumBytes) { EnterKeyByKeyMode(fd, minimumBytes); }
  ~KeyByKeyScope() { LeaveKeyByKeyMode(); }
  KeyByKeyScope(const KeyByKeyScope&) = delete;
  KeyByKeyScope& operator=(const KeyByKeyScope&) = delete;
};

// A non-blocking description of the same pipe or terminal as fd, or none:
// a regular file would get an offset of its own, a socket cannot be opened
// again, and an output that is already non-blocking needs none.
UniqueFd OpenNonBlocking(int fd) {
  struct stat status;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &status) != 0 || flags < 0 || (flags & O_NONBLOCK) != 0) return UniqueFd();
  if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return UniqueFd();
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return UniqueFd(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

PosixConsole::PosixConsole(int inputFd, int outputFd)
    : inputFd_(inputFd), outputFd_(outputFd), inputIsTerminal_(isatty(inputFd) == 1) {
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

PosixConsole::~PosixConsole() {
  EndRun();
  for (std::size_t i = 0; i < std::size(kHandledSignals); ++i) {
    if (handlerInstalled[i]) sigaction(kHandledSignals[i], &previousActions[i], nullptr);
  }
  sigaction(SIGPIPE, &previousPipeAction, nullptr);
}

void PosixConsole::Write(const char* text, std::size_t length) {
  if (!SendUnsent(true)) return;
  while (length > 0) {
    const std::size_t piece = length < sizeof unsent_ ? length : sizeof unsent_;
    KeepUnsent(text, piece);
    if (!SendUnsent(true)) return;
    text += piece;
    length -= piece;
  }
}

bool PosixConsole::TryWrite(const char* text, std::size_t length) {
  if (length > sizeof unsent_) {
    Write(text, length);
    return !outputBroken_;
  }
  if (!SendUnsent(false)) return false;
  if (!lineOutput_.IsOpen()) {
    // Without a non-blocking description a writable output is the best sign
    // there is that the line will not wait.
    pollfd writable = {outputFd_, POLLOUT, 0};
    if (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) return false;
  }
  const int fd = lineOutput_.IsOpen() ? lineOutput_.Get() : outputFd_;
  const ssize_t written = write(fd, text, length);
  if (written < 0) {
    if (WouldBlock(errno) || errno == EINTR) return false;
    outputBroken_ = true;
    return false;
  }
  const auto taken = static_cast<std::size_t>(written);
  KeepUnsent(text + taken, length - taken);
  return true;
}

void PosixConsole::KeepUnsent(const char* text, std::size_t length) {
  if (length > sizeof unsent_ - unsentCount_) length = sizeof unsent_ - unsentCount_;
  std::memcpy(unsent_ + unsentCount_, text, length);
  unsentCount_ += length;
}

// Writes what a line left unsent; with wait, until it is all out, otherwise
// as much as goes at once. False when some is left or the output failed, in
// which case it takes nothing more: a failed output ends the console's
// output, not the program.
bool PosixConsole::SendUnsent(bool wait) {
  while (unsentCount_ > 0 && !outputBroken_) {
    const int fd = wait || !lineOutput_.IsOpen() ? outputFd_ : lineOutput_.Get();
    const ssize_t written = write(fd, unsent_, unsentCount_);
    if (written > 0) {
      const auto taken = static_cast<std::size_t>(written);
      std::memmove(unsent_, unsent_ + taken, unsentCount_ - taken);
      unsentCount_ -= taken;
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written == 0 || WouldBlock(errno)) {
      if (!wait) return false;
      pollfd writable = {outputFd_, POLLOUT, 0};
      poll(&writable, 1, -1);
    } else {
      outputBroken_ = true;
    }
  }
  if (outputBroken_) unsentCount_ = 0;
  return !outputBroken_;
}

void PosixConsole::BeginRun() {
  stopRequested = 0;
  unansweredStop = 0;
  runActive = 1;
  lineOutput_ = OpenNonBlocking(outputFd_);
}

void PosixConsole::EndRun() {
  EndKeyWatch();
  SendUnsent(true);
  lineOutput_.Reset();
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

void PosixConsole::BeginKeyWatch() {
  escapeKey_ = EscapeKeyDetector();
  if (!inputIsTerminal_) return;
  // Keys typed ahead during the dialogue are not presses made in the run.
  tcflush(inputFd_, TCIFLUSH);
  EnterKeyByKeyMode(inputFd_, 0);
  watchingKeys_ = true;
}

void PosixConsole::EndKeyWatch() {
  if (!watchingKeys_) return;
  watchingKeys_ = false;
  LeaveKeyByKeyMode();
}

// The key test never waits, whatever mode the terminal is in: after `fg` a
// shell may have made it canonical again before the console could, and a
// read there would wait for a whole line. Nor does it read from the
// background, which would stop the process.
bool PosixConsole::EscPressed() {
  if (!watchingKeys_) return false;
  unsigned char bytes[64];
  std::size_t count = 0;
  pollfd readable = {inputFd_, POLLIN, 0};
  if (poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0 && InForeground(inputFd_)) {
    const ssize_t got = read(inputFd_, bytes, sizeof bytes);
    count = got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  return escapeKey_.Take(bytes, count);
}

bool PosixConsole::StopRequested() {
  if (stopRequested == 0) return false;
  unansweredStop = 0;
  return true;
}

void PosixConsole::Sleep(int milliseconds) {
  if (stopRequested) return;
  timespec remaining = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    if (stopRequested) return;
  }
}

std::int64_t PosixConsole::NowMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A signal only interrupts it; the stop it asks for is kept for the cycle.
void PosixConsole::SleepMicroseconds(int microseconds) {
  timespec remaining = {microseconds / 1000000, static_cast<long>(microseconds % 1000000) * 1000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Without a terminal there is no key to wait for: the input's next byte
// stands in for it, as a key does for Windows' pause, or the input's end.
// Standard input goes through stdio, which may hold bytes the dialogue's
// reads took in ahead.
void PosixConsole::ReadOneByte() {
  if (inputFd_ == fileno(stdin)) {
    while (std::fgetc(stdin) == EOF && std::ferror(stdin) && errno == EINTR) std::clearerr(stdin);
    return;
  }
  unsigned char byte;
  while (read(inputFd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void PosixConsole::Pause() {
  Print(*this, "Press any key to continue . . . ");
  if (inputIsTerminal_) {
    // Only a key pressed now counts, not one left over from the run.
    tcflush(inputFd_, TCIFLUSH);
    const KeyByKeyScope keyByKey(inputFd_, 1);
    unsigned char key;
    while (read(inputFd_, &key, 1) < 0 && errno == EINTR) {
    }
  } else {
    ReadOneByte();
  }
  Print(*this, "\n");
}

}  // namespace stickbridge
