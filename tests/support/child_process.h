#pragma once

// A program the test starts as a child process: started, waited for with a
// bound, and killed should the test end before it. Plain C++ and POSIX only,
// so that the program run inside the qemu guest can use it as well as the
// GoogleTest programs.

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace stickbridge::testing {

class ChildProcess {
 public:
  // Forks; the child runs setUpChild, which gives it its standard
  // descriptors and may use nothing but async-signal-safe calls, then runs
  // the program at path without arguments. A child whose set-up fails exits
  // with 126, one that cannot run the program with 127.
  template <typename SetUpChild>
  ChildProcess(const std::string& path, SetUpChild setUpChild) {
    const char* const program = path.c_str();
    pid_ = fork();
    if (pid_ != 0) return;
    if (!setUpChild()) _exit(126);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  ~ChildProcess() {
    if (Started() && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Whether the child has ended, without waiting for it.
  bool Exited() {
    if (exited_ || !Started()) return exited_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // The exit status (128 + the signal when one ended it), once Exited().
  int ExitCode() const { return exitCode_; }

  // The exit status, or -1 when the child is still running after patience.
  int Wait(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return exitCode_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

// What work, run in a child process of its own, returns: for what must
// happen in another process (under other ids, in another session). The
// child's own failure is returned as a text of its own.
template <typename Work>
std::string InChild(Work work) {
  int result[2];
  if (pipe(result) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    const std::string seen = work();
    _exit(write(result[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 3);
  }
  close(result[1]);
  std::string seen;
  char chunk[1024];
  for (ssize_t length; (length = read(result[0], chunk, sizeof chunk)) > 0;) {
    seen.append(chunk, static_cast<std::size_t>(length));
  }
  close(result[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seen : "the child failed: " + std::to_string(status);
}

// Gives a child of a test that runs as root the user and group ids uid and
// no other groups: an unprivileged user of its own. True when it worked.
inline bool BecomeUser(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

}  // namespace stickbridge::testing
