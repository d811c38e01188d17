#pragma once

// Counting seams for the benchmark. The benchmark executable defines the C
// library's write, read, ioctl, poll, ppoll, nanosleep, clock_nanosleep and
// malloc family itself; because the program's code is linked statically into it, the
// program's calls bind to these definitions, which count and then forward to
// the kernel (or to glibc's allocator). Counting is per thread and only while
// switched on, so the simulator's thread and the benchmark's own set-up stay
// out of the figures.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kCountedFds = 256 };

struct CallCounts {
  uint64_t writes[kCountedFds];
  uint64_t reads[kCountedFds];
  uint64_t queuedQueries[kCountedFds];  // ioctl FIONREAD
  uint64_t otherIoctls[kCountedFds];
  uint64_t polls[kCountedFds];   // by the first descriptor polled
  uint64_t ppolls[kCountedFds];  // the same for ppoll
  uint64_t highFdCalls;          // any call above on a descriptor past the table
  uint64_t sleeps;               // nanosleep
  uint64_t clockSleeps;          // clock_nanosleep
  uint64_t mallocs;              // malloc, calloc, realloc (operator new lands here too)
  uint64_t frees;
  // Time spent inside each kind of call, by CLOCK_MONOTONIC, for telling
  // where a pass's CPU time goes: a call that does not block spends its
  // time on the CPU.
  uint64_t writeNs[kCountedFds];
  uint64_t readNs[kCountedFds];
  uint64_t ioctlNs[kCountedFds];
  uint64_t pollNs[kCountedFds];
  uint64_t ppollNs[kCountedFds];
  uint64_t sleepNs;  // nanosleep's
  // What the queued-count queries answered: nothing, part of a reply, one
  // whole reply (76 bytes), more than one.
  uint64_t queuedAnswers[4];
};

// Zeroes this thread's counts and starts counting on it.
void CallCountBegin(void);
// Stops counting on this thread; its counts stay readable.
void CallCountEnd(void);
int CallCountActive(void);
const struct CallCounts* CallCountsOfThisThread(void);

// Watches writes to one descriptor from any thread: after each successful
// write the hook gets the bytes written and CLOCK_MONOTONIC nanoseconds taken
// just before the write was made. -1 switches it off.
typedef void (*WriteWatch)(const void* bytes, size_t count, uint64_t startedNs);
void WatchWrites(int fd, WriteWatch watch);

uint64_t MonotonicNs(void);

#ifdef __cplusplus
}
#endif
