#include "bridge/linux/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "bridge/linux/console_signals.h"

namespace stickbridge {

PosixConsole::PosixConsole(int inputFd, int outputFd)
    : inputFd_(inputFd), inputIsTerminal_(isatty(inputFd) == 1), output_(outputFd) {
  InstallConsoleSignals();
}

PosixConsole::~PosixConsole() {
  EndRun();
  RemoveConsoleSignals();
}

void PosixConsole::Write(const char* text, std::size_t length) { output_.Write(text, length); }

bool PosixConsole::TryWrite(const char* text, std::size_t length) { return output_.TryWrite(text, length); }

void PosixConsole::BeginRun() {
  BeginRunSignals();
  output_.BeginRun();
}

void PosixConsole::EndRun() {
  EndKeyWatch();
  output_.EndRun();
  EndRunSignals();
}

void PosixConsole::BeginKeyWatch() {
  escapeKey_ = EscapeKeyDetector();
  if (!inputIsTerminal_) return;
  // Keys typed ahead during the dialogue are not presses made in the run.
  // A job in the background leaves the terminal alone.
  if (InForeground(inputFd_)) tcflush(inputFd_, TCIFLUSH);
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
  KeepKeyByKeyMode();
  unsigned char bytes[64];
  std::size_t count = 0;
  pollfd readable = {inputFd_, POLLIN, 0};
  if (poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0 && InForeground(inputFd_)) {
    const ssize_t got = read(inputFd_, bytes, sizeof bytes);
    count = got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  return escapeKey_.Take(bytes, count);
}

bool PosixConsole::StopRequested() { return TakeStopRequest(); }

void PosixConsole::Sleep(int milliseconds) {
  if (StopPending()) return;
  timespec remaining = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    if (StopPending()) return;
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
