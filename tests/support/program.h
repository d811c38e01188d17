#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

namespace stickbridge::testing {

// The dialogue's three prompts, as one transcript.
inline constexpr char kPrompts[] =
    "Select port number (default COM \"3\"): "
    "Select vJoy configration (default \"1\"): "
    "Disalbe logging? 1 for off (default \"0\"): ";

// What the program prints after the dialogue on a machine without
// /dev/uinput, up to the wait for a key: the run ends at the joystick
// driver, before any port is opened.
inline constexpr char kRunWithoutUinput[] =
    "Starting...\n\n"
    "Creating vJoy connection\n"
    "vJoy driver not enabled: Failed Getting vJoy attributes.\n"
    "Couldn't connect to vJoy, quitting...\n"
    "Disconnected from joystick\n"
    "Closing down...\n\n"
    "Press any key to continue . . . ";

// The real stickbridge binary as a child process, its console on two pipes.
// Every wait is bounded, so a program that hangs fails the test instead of
// hanging it.
class Program {
 public:
  explicit Program(const char* path = STICKBRIDGE_BINARY) {
    // A program that dies early must fail the write, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      close(input[0]), close(input[1]), close(output[0]), close(output[1]);
      execl(path, path, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    // Ours only: writes wait through poll with a deadline, never in write.
    fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
    fcntl(input_, F_SETFD, FD_CLOEXEC);
    fcntl(output_, F_SETFD, FD_CLOEXEC);
  }
  ~Program() {
    CloseInput();
    if (output_ >= 0) close(output_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Writes all of the text to the program's input, however long, taking in
  // what it prints meanwhile so that neither side can block the other.
  void Type(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t done = 0;
    while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t written = write(input_, text.data() + done, text.size() - done);
      if (written > 0) {
        done += static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd ready[2] = {{input_, POLLOUT, 0}, {output_, POLLIN, 0}};
      if (poll(ready, 2, 100) > 0 && (ready[1].revents & (POLLIN | POLLHUP)) != 0) TakeOutput();
    }
    ASSERT_EQ(done, text.size()) << "the program stopped taking its input";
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
  int Wait() {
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
  bool Running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  static constexpr std::chrono::seconds kPatience{20};

  static bool EndsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
  }
  // False once the program has closed its output.
  bool TakeOutput() {
    char bytes[512];
    const ssize_t count = read(output_, bytes, sizeof bytes);
    if (count <= 0) return false;
    printed_.append(bytes, static_cast<std::size_t>(count));
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string printed_;
};

}  // namespace stickbridge::testing
