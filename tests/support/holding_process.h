#pragma once

// Another process that holds something the program under test wants (a
// device open, a lock), from its start until it is released.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/child_process.h"

namespace stickbridge::testing {

// A child process of the given command name (or, with none, the test's
// own) that runs takeHold, tells the test whether it now holds what it
// took, and keeps it until released. Unlike a ChildProcess of its own it
// runs no program: the hold is the test's code.
class HoldingProcess {
 public:
  template <typename TakeHold>
  HoldingProcess(const char* name, TakeHold takeHold)
      : name_(name != nullptr ? name : ""), child_(ChildProcess::Running([&] { return Hold(name, takeHold); })) {
    close(pipes_.ready[1]);
    close(pipes_.release[0]);
    char answer = 'n';
    while (read(pipes_.ready[0], &answer, 1) < 0 && errno == EINTR) {
    }
    holding_ = pipes_.made && answer == 'y';
    close(pipes_.ready[0]);
  }
  ~HoldingProcess() { Release(); }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  bool Holding() const { return holding_; }
  pid_t Pid() const { return released_ ? -1 : child_.Pid(); }
  // How the program names the process.
  std::string Named() const { return "process " + std::to_string(Pid()) + " (" + name_ + ")"; }
  // Ends the process, and with it its hold.
  void Release() {
    if (released_) return;
    close(pipes_.release[1]);
    child_.WaitToEnd();
    released_ = true;
  }

 private:
  // The process's two pipes: ready tells the test, release ends the hold.
  struct Pipes {
    Pipes() { made = pipe2(ready, O_CLOEXEC) == 0 && pipe2(release, O_CLOEXEC) == 0; }
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    bool made = false;
  };

  // In the child: takes the hold, says so, and keeps it until released.
  template <typename TakeHold>
  int Hold(const char* name, TakeHold& takeHold) {
    if (!pipes_.made) return 1;
    // Only what it takes itself: none of the test's descriptors.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != pipes_.ready[1] && fd != pipes_.release[0]) close(fd);
    }
    if (name != nullptr) prctl(PR_SET_NAME, name);
    const char answer = takeHold() ? 'y' : 'n';
    if (write(pipes_.ready[1], &answer, 1) != 1) return 1;
    char end;
    while (read(pipes_.release[0], &end, 1) > 0) {
    }
    return 0;
  }

  std::string name_;
  Pipes pipes_;
  ChildProcess child_;
  bool holding_ = false;
  bool released_ = false;
};

// A hold for HoldingProcess: the device open for reading and writing, and
// locked as a stickbridge locks it when asked.
inline auto DeviceOpen(const std::string& device, bool locked) {
  return [device, locked] {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd >= 0 && (!locked || flock(fd, LOCK_EX | LOCK_NB) == 0);
  };
}

}  // namespace stickbridge::testing
