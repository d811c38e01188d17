#include "bridge/linux/line_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stickbridge {

namespace {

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

void LineOutput::Write(const char* text, std::size_t length) {
  if (!SendUnsent(true)) return;
  while (length > 0) {
    const std::size_t piece = length < sizeof unsent_ ? length : sizeof unsent_;
    KeepUnsent(text, piece);
    if (!SendUnsent(true)) return;
    text += piece;
    length -= piece;
  }
}

bool LineOutput::TryWrite(const char* text, std::size_t length) {
  if (length > sizeof unsent_) {
    Write(text, length);
    return !broken_;
  }
  if (!SendUnsent(false)) return false;
  if (!lineFd_.IsOpen()) {
    // Without a non-blocking description a writable output is the best sign
    // there is that the line will not wait.
    pollfd writable = {fd_, POLLOUT, 0};
    if (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) return false;
  }
  const int fd = lineFd_.IsOpen() ? lineFd_.Get() : fd_;
  const ssize_t written = write(fd, text, length);
  if (written < 0) {
    if (WouldBlock(errno) || errno == EINTR) return false;
    broken_ = true;
    return false;
  }
  const auto taken = static_cast<std::size_t>(written);
  KeepUnsent(text + taken, length - taken);
  return true;
}

void LineOutput::KeepUnsent(const char* text, std::size_t length) {
  if (length > sizeof unsent_ - unsentCount_) length = sizeof unsent_ - unsentCount_;
  std::memcpy(unsent_ + unsentCount_, text, length);
  unsentCount_ += length;
}

// Writes what a line left unsent; with wait, until it is all out, otherwise
// as much as goes at once. False when some is left or the output failed, in
// which case it takes nothing more: a failed output ends the console's
// output, not the program.
bool LineOutput::SendUnsent(bool wait) {
  while (unsentCount_ > 0 && !broken_) {
    const int fd = wait || !lineFd_.IsOpen() ? fd_ : lineFd_.Get();
    const ssize_t written = write(fd, unsent_, unsentCount_);
    if (written > 0) {
      const auto taken = static_cast<std::size_t>(written);
      std::memmove(unsent_, unsent_ + taken, unsentCount_ - taken);
      unsentCount_ -= taken;
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written == 0 || WouldBlock(errno)) {
      if (!wait) return false;
      pollfd writable = {fd_, POLLOUT, 0};
      poll(&writable, 1, -1);
    } else {
      broken_ = true;
    }
  }
  if (broken_) unsentCount_ = 0;
  return !broken_;
}

void LineOutput::BeginRun() { lineFd_ = OpenNonBlocking(fd_); }

void LineOutput::EndRun() {
  SendUnsent(true);
  lineFd_.Reset();
}

}  // namespace stickbridge
