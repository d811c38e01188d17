#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/expected_text.h"

namespace stickbridge::testing {

// The real stickbridge binary started with arguments, standard output and
// standard error each on a pipe of its own (or standard output on a file
// given, /dev/full), and standard input either a text that then ends or
// /dev/null, as a service manager gives it; run to its end by Finish. For
// a conversation with the program see Program, for a hostile session
// Session. Every wait is bounded, so a program that hangs fails the test
// instead.
class ProgramRun {
 public:
  static constexpr const char* kNoInput = nullptr;

  ProgramRun(const std::vector<std::string>& arguments, const char* input, const char* path = STICKBRIDGE_BINARY,
             const char* outputFile = nullptr)
      : child_(CommandLine(path, arguments), [this, input, outputFile] {
          if (!pipes_.made) return false;
          const int nothing = open("/dev/null", O_RDONLY);
          dup2(input == kNoInput ? nothing : pipes_.in[0], STDIN_FILENO);
          dup2(outputFile != nullptr ? open(outputFile, O_WRONLY) : pipes_.out[1], STDOUT_FILENO);
          dup2(pipes_.err[1], STDERR_FILENO);
          for (int fd = 3; fd < 1024; ++fd) close(fd);
          return true;
        }) {
    if (!pipes_.made) return;
    close(pipes_.in[0]);
    close(pipes_.out[1]);
    close(pipes_.err[1]);
    // The input is small: it fits the pipe, so writing it cannot block.
    if (input != kNoInput && write(pipes_.in[1], input, std::char_traits<char>::length(input)) < 0) {
    }
    close(pipes_.in[1]);
    out_ = pipes_.out[0];
    err_ = pipes_.err[0];
  }
  ~ProgramRun() {
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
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
  void Signal(int number) { child_.Signal(number); }

  // Reads both streams to their end and waits for the exit: its status,
  // 128 + the signal that ended it, or -1 when the program did not end.
  int Finish() {
    ReadUntil(std::string(1, '\0'));
    return child_.Wait(kPatience);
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

  // The program's three streams, each a pipe: [0] the reading end.
  struct Pipes {
    Pipes() {
      // A program that dies early must fail the write, not kill the test.
      signal(SIGPIPE, SIG_IGN);
      made = pipe(in) == 0 && pipe(out) == 0 && pipe(err) == 0;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    bool made = false;
  };

  Pipes pipes_;
  ChildProcess child_;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace stickbridge::testing
