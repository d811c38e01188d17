// Definitions that take the place of the C library's, so that the calls the
// program makes can be counted in-process (see call_count.h). They forward
// through syscall() rather than the C library, so they add no call of their
// own; errno and return values are the kernel's, as the C library gives them.

#define _GNU_SOURCE
#include "bench/call_count.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define THREAD_STATE static __thread __attribute__((tls_model("initial-exec")))

THREAD_STATE int counting;
THREAD_STATE struct CallCounts counts;

static volatile int watchedFd = -1;
static WriteWatch volatile watchedHook;

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);

void CallCountBegin(void) {
  memset(&counts, 0, sizeof counts);
  counting = 1;
}

void CallCountEnd(void) { counting = 0; }

int CallCountActive(void) { return counting; }

const struct CallCounts* CallCountsOfThisThread(void) { return &counts; }

void WatchWrites(int fd, WriteWatch watch) {
  watchedHook = watch;
  watchedFd = fd;
}

uint64_t MonotonicNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

// Returns the table slot of a descriptor, or NULL when it is past the table.
static uint64_t* Slot(uint64_t* table, int fd) {
  if (fd >= 0 && fd < kCountedFds) return &table[fd];
  ++counts.highFdCalls;
  return NULL;
}

static void Count(uint64_t* table, int fd) {
  if (!counting) return;
  uint64_t* slot = Slot(table, fd);
  if (slot != NULL) ++*slot;
}

// Adds the time since startedNs to a descriptor's slot when counting.
static void Spent(uint64_t* table, int fd, uint64_t startedNs) {
  if (counting && fd >= 0 && fd < kCountedFds) table[fd] += MonotonicNs() - startedNs;
}

ssize_t write(int fd, const void* bytes, size_t count) {
  Count(counts.writes, fd);
  const int watched = fd == watchedFd && watchedHook != NULL;
  const uint64_t started = watched || counting ? MonotonicNs() : 0;
  const long written = syscall(SYS_write, fd, bytes, count);
  Spent(counts.writeNs, fd, started);
  if (watched && written > 0) watchedHook(bytes, (size_t)written, started);
  return (ssize_t)written;
}

ssize_t read(int fd, void* bytes, size_t count) {
  Count(counts.reads, fd);
  const uint64_t started = counting ? MonotonicNs() : 0;
  const long result = syscall(SYS_read, fd, bytes, count);
  Spent(counts.readNs, fd, started);
  return (ssize_t)result;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  Count(request == FIONREAD ? counts.queuedQueries : counts.otherIoctls, fd);
  const uint64_t started = counting ? MonotonicNs() : 0;
  const long result = syscall(SYS_ioctl, fd, request, argument);
  Spent(counts.ioctlNs, fd, started);
  if (counting && request == FIONREAD && result == 0) {
    const int queued = *(const int*)argument;
    ++counts.queuedAnswers[queued <= 0 ? 0 : queued < 76 ? 1 : queued == 76 ? 2 : 3];
  }
  return (int)result;
}

// The console's key test is a poll of the terminal that does not wait. The
// C library declares the array write-only, though poll (and ppoll below)
// reads it first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  const int fd = count > 0 ? fds[0].fd : -1;
#pragma GCC diagnostic pop
  Count(counts.polls, fd);
  const uint64_t started = counting ? MonotonicNs() : 0;
#ifdef SYS_poll
  const long result = syscall(SYS_poll, fds, count, timeoutMs);
#else
  struct timespec timeout = {timeoutMs / 1000, (long)(timeoutMs % 1000) * 1000000L};
  const long result = syscall(SYS_ppoll, fds, count, timeoutMs < 0 ? NULL : &timeout, NULL, (size_t)8);
#endif
  Spent(counts.pollNs, fd, started);
  return (int)result;
}

// The serial port's wait for bytes to arrive. The kernel writes the time
// left back into the timeout, which the caller's is not there for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  const int fd = count > 0 ? fds[0].fd : -1;
#pragma GCC diagnostic pop
  Count(counts.ppolls, fd);
  struct timespec left;
  if (timeout != NULL) left = *timeout;
  const uint64_t started = counting ? MonotonicNs() : 0;
  const long result = syscall(SYS_ppoll, fds, count, timeout != NULL ? &left : NULL, mask, (size_t)8);
  Spent(counts.ppollNs, fd, started);
  return (int)result;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (counting) ++counts.sleeps;
  const uint64_t started = counting ? MonotonicNs() : 0;
  const long result = syscall(SYS_clock_nanosleep, CLOCK_REALTIME, 0, request, remaining);
  if (counting) counts.sleepNs += MonotonicNs() - started;
  return (int)result;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
  if (counting) ++counts.clockSleeps;
  // Unlike nanosleep, this one reports its error as the result.
  return syscall(SYS_clock_nanosleep, clock, flags, request, remaining) == 0 ? 0 : errno;
}

void* malloc(size_t size) {
  if (counting) ++counts.mallocs;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (counting) ++counts.mallocs;
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  if (counting) ++counts.mallocs;
  return __libc_realloc(pointer, size);
}

void free(void* pointer) {
  if (counting && pointer != NULL) ++counts.frees;
  __libc_free(pointer);
}
