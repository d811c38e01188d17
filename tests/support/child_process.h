#pragma once

// The one way the tests start a process: a ChildProcess, forked, that
// either runs a program or runs the test's own code, is waited for with a
// bound, and is killed should the test end before it. Every other helper
// that starts one (Program, ProgramRun, Session, HoldingProcess, the Wine
// host's WineProgram) builds on it and only adds the child's surroundings.
// Plain C++ and POSIX only, so that the program run inside the qemu guest
// can use it as well as the GoogleTest programs.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stickbridge::testing {

// A program and its arguments, made ready before the fork: between fork
// and exec the child of a test with threads must not allocate.
class CommandLine {
 public:
  // With searchPath, a path without a slash is looked for on PATH.
  explicit CommandLine(std::string path, std::vector<std::string> arguments = {}, bool searchPath = false)
      : searchPath_(searchPath) {
    words_.push_back(std::move(path));
    words_.insert(words_.end(), arguments.begin(), arguments.end());
    for (std::string& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // In the child: becomes the program; exits with 127 when it cannot.
  [[noreturn]] void Exec() const {
    if (searchPath_) {
      execvp(argv_[0], argv_.data());
    } else {
      execv(argv_[0], argv_.data());
    }
    _exit(127);
  }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  bool searchPath_;
};

class ChildProcess {
 public:
  // Exit statuses of a child that never got to its program or its work.
  static constexpr int kSetUpFailed = 126;
  static constexpr int kCannotRun = 127;

  // Forks; the child runs setUpChild, which gives it its standard
  // descriptors and may use nothing but async-signal-safe calls, then runs
  // the command line. A child whose set-up fails exits with kSetUpFailed,
  // one that cannot run the program with kCannotRun.
  template <typename SetUpChild>
  ChildProcess(const CommandLine& command, SetUpChild setUpChild) {
    pid_ = fork();
    if (pid_ != 0) return;
    if (!setUpChild()) _exit(kSetUpFailed);
    command.Exec();
  }
  // The program at path, without arguments.
  template <typename SetUpChild>
  ChildProcess(const std::string& path, SetUpChild setUpChild) : ChildProcess(CommandLine(path), setUpChild) {}

  // A child that runs the test's own code, work, and exits with the status
  // work returns: for what must happen in another process (hold a device,
  // lead a session, run under other ids) rather than in another program.
  template <typename Work>
  static ChildProcess Running(Work work) {
    return ChildProcess(RunsWork{}, work);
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
  void Signal(int number) const {
    if (Started() && !exited_) kill(pid_, number);
  }

  // Whether the child has ended, without waiting for it.
  bool Exited() {
    if (exited_ || !Started()) return exited_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    Ended(status);
    return true;
  }
  // The exit status (128 + the signal when one ended it), once Exited().
  int ExitCode() const { return exitCode_; }
  bool EndedBySignal() const { return exited_ && WIFSIGNALED(status_); }
  // The status as waitpid gave it, for a failure message.
  int WaitStatus() const { return status_; }

  // The exit status, or -1 when the child is still running after patience.
  // Meanwhile runs between the looks, instead of a millisecond's sleep,
  // when the test must keep taking the child's output as it waits.
  int Wait(std::chrono::milliseconds patience) {
    return Wait(patience, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  template <typename Meanwhile>
  int Wait(std::chrono::milliseconds patience, Meanwhile meanwhile) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      meanwhile();
    }
    return exitCode_;
  }
  // Waits for a child that is sure to end, such as one that was told to.
  int WaitToEnd() {
    if (Started() && !exited_) {
      int status = 0;
      if (waitpid(pid_, &status, 0) == pid_) Ended(status);
    }
    return exitCode_;
  }
  // Kills the child and, for one that leads a process group of its own,
  // everything in that group.
  void KillGroup() {
    if (!Started() || exited_) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);  // in case it has not made its group yet
    WaitToEnd();
  }

 private:
  struct RunsWork {};
  template <typename Work>
  ChildProcess(RunsWork, Work& work) {
    pid_ = fork();
    if (pid_ == 0) _exit(work());
  }

  void Ended(int status) {
    exited_ = true;
    status_ = status;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int exitCode_ = -1;
};

// What work, run in a child process of its own, returns: for what must
// happen in another process (under other ids, in another session). The
// child's own failure is returned as a text of its own.
template <typename Work>
std::string InChild(Work work) {
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) return "no pipe";
  ChildProcess child = ChildProcess::Running([&] {
    close(result[0]);
    const std::string seen = work();
    return write(result[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 3;
  });
  close(result[1]);
  std::string seen;
  char chunk[1024];
  for (ssize_t length; (length = read(result[0], chunk, sizeof chunk)) > 0;) {
    seen.append(chunk, static_cast<std::size_t>(length));
  }
  close(result[0]);
  return child.WaitToEnd() == 0 ? seen : "the child failed: " + std::to_string(child.WaitStatus());
}

// Writes all of the text to a child's input, however long, calling
// takeOutput whenever its output has something (or has closed) meanwhile,
// so that neither side can block the other; input must not block. False
// when the child stopped taking its input or patience ran out.
template <typename TakeOutput>
bool WriteAllWhileReading(int input, int output, const std::string& text, std::chrono::milliseconds patience,
                          TakeOutput takeOutput) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t done = 0;
  while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
    const ssize_t written = write(input, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd ready[2] = {{input, POLLOUT, 0}, {output, POLLIN, 0}};
    if (poll(ready, 2, 100) > 0 && (ready[1].revents & (POLLIN | POLLHUP)) != 0) takeOutput();
  }
  return done == text.size();
}

// Gives a child of a test that runs as root the user and group ids uid and
// no other groups: an unprivileged user of its own. True when it worked.
inline bool BecomeUser(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

}  // namespace stickbridge::testing
