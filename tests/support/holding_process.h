#pragma once

// Another process that holds something the program under test wants (a
// device open, a lock), from its start until it is released.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace stickbridge::testing {

// A child process of the given command name that runs takeHold, tells the
// test whether it now holds what it took, and keeps it until released.
class HoldingProcess {
 public:
  template <typename TakeHold>
  HoldingProcess(const char* name, TakeHold takeHold) : name_(name) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only what it takes itself: none of the test's descriptors.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1] && fd != release[0]) close(fd);
      }
      prctl(PR_SET_NAME, name);
      const char answer = takeHold() ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      char end;
      while (read(release[0], &end, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char answer = 'n';
    holding_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~HoldingProcess() { Release(); }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  bool Holding() const { return holding_; }
  pid_t Pid() const { return pid_; }
  // How the program names the process.
  std::string Named() const { return "process " + std::to_string(pid_) + " (" + name_ + ")"; }
  // Ends the process, and with it its hold.
  void Release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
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
