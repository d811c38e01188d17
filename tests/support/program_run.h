#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/expected_text.h"

namespace stickbridge::testing {

// The real stickbridge binary started with arguments, standard output and
// standard error each on a pipe of its own (or standard output on a file
// given, /dev/full), and standard input either a text that then ends or
// /dev/null, as a service manager gives it. Every wait is bounded, so a
// program that hangs fails the test instead.
class ProgramRun {
 public:
  static constexpr const char* kNoInput = nullptr;

  ProgramRun(const std::vector<std::string>& arguments, const char* input, const char* path = STICKBRIDGE_BINARY,
             const char* outputFile = nullptr) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int nothing = open("/dev/null", O_RDONLY);
      dup2(input == kNoInput ? nothing : in[0], STDIN_FILENO);
      dup2(outputFile != nullptr ? open(outputFile, O_WRONLY) : out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      std::vector<char*> argv = {const_cast<char*>(path)};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      execv(path, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The input is small: it fits the pipe, so writing it cannot block.
    if (input != kNoInput && write(in[1], input, std::char_traits<char>::length(input)) < 0) {
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ProgramRun() {
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Takes in both streams until standard output ends with the text, or
  // until both are closed; false when the text did not come.
  bool ReadUntil(const std::string& ending) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!EndsWith(output, ending) && (out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(ready, 2, 100) <= 0) continue;
      if (ready[0].revents != 0) Take(out_, output);
      if (ready[1].revents != 0) Take(err_, errors);
    }
    return EndsWith(output, ending);
  }
  void Signal(int number) { kill(pid_, number); }

  // Reads both streams to their end and waits for the exit: its status,
  // 128 + the signal that ended it, or -1 when the program did not end.
  int Finish() {
    ReadUntil(std::string(1, '\0'));
    for (int waited = 0; waited < 20000; ++waited) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(1000);
    }
    return -1;
  }

  std::string output;  // standard output so far
  std::string errors;  // standard error so far

 private:
  static constexpr std::chrono::seconds kPatience{20};

  static void Take(int& fd, std::string& into) {
    char bytes[512];
    const ssize_t count = read(fd, bytes, sizeof bytes);
    if (count > 0) {
      into.append(bytes, static_cast<std::size_t>(count));
      return;
    }
    close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

}  // namespace stickbridge::testing
