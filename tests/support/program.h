#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/expected_text.h"

namespace stickbridge::testing {

// The real stickbridge binary as a child process, its console on two pipes.
// Every wait is bounded, so a program that hangs fails the test instead of
// hanging it.
class Program {
 public:
  explicit Program(const char* path = STICKBRIDGE_BINARY) : Program(path, Pipes()) {}
  ~Program() {
    CloseInput();
    if (output_ >= 0) close(output_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Writes all of the text to the program's input, however long, taking in
  // what it prints meanwhile so that neither side can block the other.
  void Type(const std::string& text) {
    ASSERT_TRUE(WriteAllWhileReading(input_, output_, text, kPatience, [this] { TakeOutput(); }))
        << "the program stopped taking its input";
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // Reads the console until it ends with the given text, or until the
  // program closes it; bounded so a test never hangs.
  std::string ReadUntil(const std::string& ending) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!EndsWith(printed_, ending) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {output_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      if (!TakeOutput()) break;
    }
    return printed_;
  }
  std::string ReadAll() { return ReadUntil(std::string(1, '\0')); }

  // The exit status (128 + the signal when one ended it), or -1 when the
  // program is still running after a while.
  int Wait() { return child_.Wait(kPatience); }
  bool Running() { return !child_.Exited(); }

 private:
  static constexpr std::chrono::seconds kPatience{20};

  // The program's input and output, each a pipe: [0] the reading end.
  struct Pipes {
    Pipes() {
      // A program that dies early must fail the write, not kill the test.
      signal(SIGPIPE, SIG_IGN);
      if (pipe(input) != 0 || pipe(output) != 0) input[0] = input[1] = output[0] = output[1] = -1;
    }
    int input[2];
    int output[2];
  };

  Program(const char* path, Pipes pipes)
      : child_(path,
               [&pipes] {
                 if (pipes.input[0] < 0) return false;
                 dup2(pipes.input[0], STDIN_FILENO);
                 dup2(pipes.output[1], STDOUT_FILENO);
                 close(pipes.input[0]), close(pipes.input[1]), close(pipes.output[0]), close(pipes.output[1]);
                 return true;
               }),
        input_(pipes.input[1]),
        output_(pipes.output[0]) {
    close(pipes.input[0]);
    close(pipes.output[1]);
    // Ours only: writes wait through poll with a deadline, never in write.
    fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
    fcntl(input_, F_SETFD, FD_CLOEXEC);
    fcntl(output_, F_SETFD, FD_CLOEXEC);
  }

  // False once the program has closed its output.
  bool TakeOutput() {
    char bytes[512];
    const ssize_t count = read(output_, bytes, sizeof bytes);
    if (count <= 0) return false;
    printed_.append(bytes, static_cast<std::size_t>(count));
    return true;
  }

  ChildProcess child_;
  int input_ = -1;
  int output_ = -1;
  std::string printed_;
};

}  // namespace stickbridge::testing
