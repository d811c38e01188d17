#include "bridge/linux/line_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace stickbridge {

namespace {

// A non-blocking description of the same pipe or terminal as fd, or none:
// a regular file would get an offset of its own, a socket cannot be opened
// again, and an output that is already non-blocking needs none.
UniqueFd OpenNonBlocking(int fd, const struct stat& status) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return UniqueFd();
  if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return UniqueFd();
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return UniqueFd(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

std::int64_t NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is writable or the time is up (-1: no limit); a signal
// cuts the wait short.
void AwaitWritable(int fd, int milliseconds) {
  pollfd writable = {fd, POLLOUT, 0};
  poll(&writable, 1, milliseconds);
}

}  // namespace

void LineOutput::StartQueueing() {
  if (queueing_) return;
  queueing_ = true;
  struct stat status;
  if (fstat(fd_, &status) != 0) return;
  ownFd_ = OpenNonBlocking(fd_, status);
  if (ownFd_.IsOpen()) {
    way_ = Way::kOwnDescription;
  } else if (S_ISSOCK(status.st_mode)) {
    way_ = Way::kSocket;
  }
}

std::size_t LineOutput::WriteNow(const char* text, std::size_t length) {
  if (broken_ || length == 0) return 0;
  ssize_t written = -1;
  switch (way_) {
    case Way::kOwnDescription:
      written = write(ownFd_.Get(), text, length);
      break;
    case Way::kSocket:
      written = send(fd_, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Way::kWritableFirst: {
      pollfd writable = {fd_, POLLOUT, 0};
      if (poll(&writable, 1, 0) != 1) return 0;
      written = write(fd_, text, length);
      break;
    }
  }
  if (written >= 0) return static_cast<std::size_t>(written);
  if (!WouldBlock(errno) && errno != EINTR) {
    broken_ = true;
    queue_.Clear();
  }
  return 0;
}

bool LineOutput::Drain() {
  while (!queue_.Empty() && !broken_) {
    const std::size_t taken = WriteNow(queue_.Front(), queue_.Size());
    if (taken == 0) break;
    queue_.Consume(taken);
  }
  return queue_.Empty();
}

void LineOutput::Write(const char* text, std::size_t length) {
  if (broken_) return;
  if (!queueing_) {
    WriteWaiting(text, length);
    return;
  }
  if (!Drain()) {
    queue_.Add(text, length);
  } else {
    QueueRest(text, length, WriteNow(text, length));
  }
}

// Before the first run: what waits, then the line, all of it.
void LineOutput::WriteWaiting(const char* text, std::size_t length) {
  WaitUntilDrained();
  while (length > 0 && !broken_) {
    const ssize_t written = write(fd_, text, length);
    if (written > 0) {
      text += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && WouldBlock(errno)) {
      AwaitWritable(fd_, -1);
    } else if (written < 0 && errno != EINTR) {
      broken_ = true;
    }
  }
}

bool LineOutput::TryWrite(const char* text, std::size_t length) {
  if (!Drain()) return false;
  const std::size_t taken = WriteNow(text, length);
  if (taken == 0) return false;
  QueueRest(text, length, taken);
  return true;
}

// Keeps what the output did not take of a line, the queue being empty.
// Only a line longer than the whole queue is ever cut.
void LineOutput::QueueRest(const char* text, std::size_t length, std::size_t taken) {
  if (!broken_) queue_.AddRest(text, length, taken);
}

void LineOutput::WaitUntilDrained() {
  while (!Drain()) AwaitWritable(fd_, -1);
}

void LineOutput::DrainFor(int milliseconds) {
  const std::int64_t end = NowMilliseconds() + milliseconds;
  while (!Drain()) {
    const std::int64_t left = end - NowMilliseconds();
    if (left <= 0) return;
    AwaitWritable(fd_, static_cast<int>(left));
  }
}

}  // namespace stickbridge
