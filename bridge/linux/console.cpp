#include "bridge/linux/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iterator>

namespace stickbridge {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the signal handler, so kept to what it may touch safely.
volatile std::sig_atomic_t runActive = 0;
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t terminalChanged = 0;
int changedTerminalFd = -1;
termios savedTerminal;
struct sigaction previousActions[std::size(kStopSignals)];

void RestoreTerminal() {
  if (terminalChanged) {
    tcsetattr(changedTerminalFd, TCSAFLUSH, &savedTerminal);
    terminalChanged = 0;
  }
}

void OnStopSignal(int signalNumber) {
  if (runActive) {
    stopRequested = 1;
    return;
  }
  // Outside a run the signal ends the program as it would have without us,
  // but never with the terminal left in key-by-key mode.
  RestoreTerminal();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Switches the terminal to non-canonical, no-echo mode, remembering how it
// was. minimumBytes 0 makes a read return at once; 1 makes it wait for a key.
void EnterKeyByKeyMode(int fd, cc_t minimumBytes) {
  termios settings;
  if (tcgetattr(fd, &settings) != 0) return;
  savedTerminal = settings;
  changedTerminalFd = fd;
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = minimumBytes;
  settings.c_cc[VTIME] = 0;
  terminalChanged = 1;
  tcsetattr(fd, TCSANOW, &settings);
}

// Key-by-key mode for the life of a scope.
class KeyByKeyScope {
 public:
  KeyByKeyScope(int fd, cc_t minimumBytes) { EnterKeyByKeyMode(fd, minimumBytes); }
  ~KeyByKeyScope() { RestoreTerminal(); }
  KeyByKeyScope(const KeyByKeyScope&) = delete;
  KeyByKeyScope& operator=(const KeyByKeyScope&) = delete;
};

}  // namespace

PosixConsole::PosixConsole(int inputFd) : inputFd_(inputFd), inputIsTerminal_(isatty(inputFd) == 1) {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal must cut a sleep or a wait short.
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &previousActions[i]);
}

PosixConsole::~PosixConsole() {
  EndRun();
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &previousActions[i], nullptr);
}

void PosixConsole::BeginRun() {
  stopRequested = 0;
  escapeKey_ = EscapeKeyDetector();
  runActive = 1;
  if (inputIsTerminal_) {
    // Keys typed ahead during the dialogue are not presses made in the run.
    tcflush(inputFd_, TCIFLUSH);
    EnterKeyByKeyMode(inputFd_, 0);
    watchingKeys_ = true;
  }
}

void PosixConsole::EndRun() {
  watchingKeys_ = false;
  RestoreTerminal();
  runActive = 0;
}

bool PosixConsole::EscPressed() {
  if (!watchingKeys_) return false;
  unsigned char bytes[64];
  const ssize_t count = read(inputFd_, bytes, sizeof bytes);
  return escapeKey_.Take(bytes, count > 0 ? static_cast<std::size_t>(count) : 0);
}

bool PosixConsole::StopRequested() { return stopRequested != 0; }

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
    // Without a terminal there is no key to wait for: the input's end stands in.
    char discarded[256];
    ssize_t count;
    while ((count = read(inputFd_, discarded, sizeof discarded)) > 0 || (count < 0 && errno == EINTR)) {
    }
  }
  Print(*this, "\n");
}

}  // namespace stickbridge
