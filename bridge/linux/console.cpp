#include "bridge/linux/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "bridge/linux/console_signals.h"

namespace stickbridge {

namespace {

// How long the end of the program gives the outputs to take what waits.
constexpr int kExitDrainMilliseconds = 1000;

// The type of the file standard output and error both write to, or 0 when
// they write to two: "stickbridge >log 2>&1" and a service's journal stream
// have them share a file or a socket, a terminal shares its device.
mode_t SharedFileType(int outputFd, int errorFd) {
  struct stat output, error;
  if (fstat(outputFd, &output) != 0 || fstat(errorFd, &error) != 0) return 0;
  if (output.st_dev != error.st_dev || output.st_ino != error.st_ino) return 0;
  return output.st_mode & S_IFMT;
}

}  // namespace

LinuxConsole::LinuxConsole(int inputFd, int outputFd, int errorFd)
    : LinuxConsole(inputFd, outputFd, errorFd, SharedFileType(outputFd, errorFd)) {}

// One pipe, socket or device queues the lines of both streams in one queue,
// so that they keep their order: with a queue each, a cause could go out
// into the middle of a line whose end still waits. A terminal does not
// count as a shared file: what it shows stays as it has always been.
LinuxConsole::LinuxConsole(int inputFd, int outputFd, int errorFd, mode_t sharedType)
    : inputFd_(inputFd),
      inputIsTerminal_(isatty(inputFd) == 1),
      output_(outputFd),
      errors_(errorFd),
      errorOutput_(sharedType == S_IFIFO || sharedType == S_IFSOCK || sharedType == S_IFCHR ? output_ : errors_),
      sharedFile_(sharedType != 0 && sharedType != S_IFCHR) {
  InstallConsoleSignals();
}

LinuxConsole::~LinuxConsole() {
  EndRun();
  FinishOutput();
  RemoveConsoleSignals();
}

void LinuxConsole::Write(const char* text, std::size_t length) {
  output_.Write(text, length);
  NoteLineEnd(text, length);
}

bool LinuxConsole::TryWrite(const char* text, std::size_t length) {
  if (!output_.TryWrite(text, length)) return false;
  NoteLineEnd(text, length);
  return true;
}

// Else the journal shows "ERROR!!!stickbridge: open ..." as one line.
void LinuxConsole::WriteError(const char* text, std::size_t length) {
  if (sharedFile_) {
    if (lineOpen_) errorOutput_.Write("\n", 1);
    NoteLineEnd(text, length);
  }
  errorOutput_.Write(text, length);
}

void LinuxConsole::NoteLineEnd(const char* text, std::size_t length) {
  if (length > 0) lineOpen_ = text[length - 1] != '\n';
}

void LinuxConsole::BeginRun() {
  BeginRunSignals();
  output_.StartQueueing();
  errors_.StartQueueing();
}

void LinuxConsole::EndRun() {
  EndKeyWatch();
  DrainOutput();
  EndRunSignals();
}

bool LinuxConsole::OutputWaiting() const { return output_.Waiting() || errors_.Waiting(); }

void LinuxConsole::DrainOutput() {
  if (output_.Waiting()) output_.Drain();
  if (errors_.Waiting()) errors_.Drain();
}

// Polls for the outputs that have text waiting, and for input when
// inputFd is given; the number of descriptors filled in.
nfds_t LinuxConsole::OutputPollSet(pollfd (&set)[3], int inputFd) const {
  nfds_t count = 0;
  if (inputFd >= 0) set[count++] = {inputFd, POLLIN, 0};
  if (output_.Waiting()) set[count++] = {output_.Fd(), POLLOUT, 0};
  if (errors_.Waiting()) set[count++] = {errors_.Fd(), POLLOUT, 0};
  return count;
}

// The end of the program gives what waits a short while to go out, then
// says on standard error how many lines were lost, if any were.
void LinuxConsole::FinishOutput() {
  const std::int64_t end = NowMicroseconds() + kExitDrainMilliseconds * 1000LL;
  output_.DrainFor(kExitDrainMilliseconds);
  const std::int64_t left = end - NowMicroseconds();
  errors_.DrainFor(left > 0 ? static_cast<int>(left / 1000) : 0);
  const std::string notice = LostLinesNotice(output_.DroppedLines() + errors_.DroppedLines());
  if (notice.empty()) return;
  errorOutput_.Write(notice.data(), notice.size());
  errorOutput_.Drain();
}

void LinuxConsole::BeginKeyWatch() {
  escapeKey_ = EscapeKeyDetector();
  if (!inputIsTerminal_) return;
  // Keys typed ahead during the dialogue are not presses made in the run.
  // A job in the background leaves the terminal alone.
  if (InForeground(inputFd_)) tcflush(inputFd_, TCIFLUSH);
  EnterKeyByKeyMode(inputFd_, 0);
  watchingKeys_ = true;
}

void LinuxConsole::EndKeyWatch() {
  if (!watchingKeys_) return;
  watchingKeys_ = false;
  LeaveKeyByKeyMode();
}

// The key test never waits, whatever mode the terminal is in: after `fg` a
// shell may have made it canonical again before the console could, and a
// read there would wait for a whole line. Nor does it read from the
// background, which would stop the process.
bool LinuxConsole::EscPressed() {
  DrainOutput();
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

bool LinuxConsole::StopRequested() { return TakeStopRequest(); }

void LinuxConsole::Sleep(int milliseconds) {
  if (StopPending()) return;
  if (OutputWaiting()) {
    SleepDrainingOutput(milliseconds);
    return;
  }
  timespec remaining = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    if (StopPending()) return;
  }
}

// On the clock NowMicroseconds reads, to the deadline itself, so that a
// late wake-up shortens the next pass's wait instead of lengthening the pace.
void LinuxConsole::SleepUntil(std::int64_t microseconds) {
  if (StopPending()) return;
  if (OutputWaiting()) {
    const std::int64_t left = microseconds - NowMicroseconds();
    if (left > 0) SleepDrainingOutput(static_cast<int>((left + 999) / 1000));
    return;
  }
  const timespec until = {static_cast<time_t>(microseconds / 1000000),
                          static_cast<long>(microseconds % 1000000) * 1000L};
  while (!StopPending() && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Sleeps in a wait for the outputs, so that what waits goes out as they
// drain; a stop cuts it short as it does the plain sleep.
void LinuxConsole::SleepDrainingOutput(int milliseconds) {
  const std::int64_t end = NowMicroseconds() + milliseconds * 1000LL;
  for (std::int64_t left = end - NowMicroseconds(); left > 0 && !StopPending(); left = end - NowMicroseconds()) {
    pollfd set[3];
    const nfds_t count = OutputPollSet(set, -1);
    if (count == 0) {
      SleepMicroseconds(static_cast<int>(left));
      return;
    }
    poll(set, count, static_cast<int>((left + 999) / 1000));
    DrainOutput();
  }
}

std::int64_t LinuxConsole::NowMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A signal only interrupts it; the stop it asks for is kept for the cycle.
void LinuxConsole::SleepMicroseconds(int microseconds) {
  timespec remaining = {microseconds / 1000000, static_cast<long>(microseconds % 1000000) * 1000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Without a terminal there is no key to wait for: the input's next byte
// stands in for it, as a key does for Windows' pause, or the input's end.
// Standard input goes through stdio, which may hold bytes the dialogue's
// reads took in ahead.
void LinuxConsole::ReadOneByte() {
  DrainOutput();
  if (inputFd_ == fileno(stdin)) {
    while (std::fgetc(stdin) == EOF && std::ferror(stdin) && errno == EINTR) std::clearerr(stdin);
    return;
  }
  unsigned char byte;
  while (read(inputFd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// The prompt that waits in the queue comes out while the key is awaited.
void LinuxConsole::AwaitKeyDrainingOutput() {
  for (;;) {
    pollfd set[3];
    const nfds_t count = OutputPollSet(set, inputFd_);
    if (count == 1) return;
    if (poll(set, count, -1) > 0 && set[0].revents != 0) return;
    DrainOutput();
  }
}

void LinuxConsole::Pause() {
  Print(*this, "Press any key to continue . . . ");
  if (inputIsTerminal_) {
    // Only a key pressed now counts, not one left over from the run.
    tcflush(inputFd_, TCIFLUSH);
    const KeyByKeyScope keyByKey(inputFd_, 1);
    AwaitKeyDrainingOutput();
    unsigned char key;
    while (read(inputFd_, &key, 1) < 0 && errno == EINTR) {
    }
  } else {
    ReadOneByte();
  }
  Print(*this, "\n");
}

// The flag is taken before the terminal is asked, so a resize in between
// only makes the next call ask again.
int LinuxConsole::ColumnsWide() {
  const bool resized = TakeWindowResize();
  if (resized || columns_ < 0) {
    winsize size = {};
    columns_ = ioctl(output_.Fd(), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
  return columns_;
}

}  // namespace stickbridge
