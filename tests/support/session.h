#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/expected_text.h"

namespace stickbridge::testing {

// A stickbridge process in a session the test sets up as a hostile or
// clumsy user would: standard streams closed or on pipes that stop being
// read, signals ignored from the start, or a terminal of its own with the
// program as a job under a stand-in shell, so that Ctrl+Z and `fg` can be
// played on it. For a plain conversation with the program see Program, for
// a run with arguments to its end ProgramRun. Every wait is bounded.
class Session {
 public:
  struct Options {
    const char* binary = nullptr;
    // Standard input, output and error on a pty that is the program's
    // controlling terminal; the program is its foreground job, or with
    // inBackground a job started in the background ("stickbridge &").
    bool onTerminal = false;
    bool inBackground = false;
    // The terminal's window, in columns; 0 leaves a new pty's 0 by 0.
    int columns = 0;
    bool closeInput = false;
    bool closeOutput = false;
    std::vector<int> ignoredSignals;
    std::string devices;  // STICKBRIDGE_TEST_DEVICES, for the stand-in build
    int outputPipeSize = 0;
    // On pipes: standard input from this file instead (/dev/zero).
    const char* inputFile = nullptr;
    std::vector<std::string> arguments;  // after the program's name
  };

  explicit Session(const Options& options) : command_(options.binary, options.arguments) {
    if (options.onTerminal) {
      StartOnTerminal(options);
    } else {
      StartOnPipes(options);
    }
  }
  ~Session() {
    CloseInput();
    StopReading();
    if (terminal_ >= 0) close(terminal_);
    if (shellCommands_ >= 0) close(shellCommands_);
    if (shellAcks_ >= 0) close(shellAcks_);
    if (program_ > 0 && !ended_) kill(program_, SIGKILL);
    // A stand-in shell ends by itself once its job is gone.
    if (waited_ != nullptr) waited_->WaitToEnd();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t Pid() const { return program_; }

  void Type(const std::string& text) {
    const int fd = terminal_ >= 0 ? terminal_ : input_;
    ASSERT_TRUE(WriteAllWhileReading(fd, OutputFd(), text, kPatience, [this] { TakeOutput(); }))
        << "the program stopped taking its input";
  }
  // Writes what the input takes at once, as `yes` would; false once it fails.
  bool Offer(const std::string& text) {
    const ssize_t written = write(input_, text.data(), text.size());
    return written >= 0 || errno == EAGAIN;
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The reader of the program's standard output goes away.
  void StopReading() {
    if (output_ >= 0) close(output_);
    output_ = -1;
  }

  // What the program printed, \r dropped, once it ends with ending or the
  // output closes (bounded).
  std::string ReadUntil(const std::string& ending, std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!EndsWith(printed_, ending) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {OutputFd(), POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      if (!TakeOutput()) break;
    }
    return printed_;
  }
  std::string ReadAll() { return ReadUntil(std::string(1, '\0')); }
  // Everything the program printed so far, \r included.
  const std::string& Raw() const { return raw_; }

  // The exit status (128 + the signal when one ended it), or -1 while it
  // still runs after the patience.
  int Wait(std::chrono::milliseconds patience = kPatience) {
    if (waited_ == nullptr) return -1;
    // The stand-in shell passes on the program's status as its own.
    const int status = waited_->Wait(patience, [this] {
      if (OutputFd() >= 0) {
        pollfd ready = {OutputFd(), POLLIN, 0};
        if (poll(&ready, 1, 1) > 0) TakeOutput();
      } else {
        usleep(1000);
      }
    });
    ended_ = status >= 0;
    return status;
  }

  // The process's state letter in /proc: R, S, T (stopped), Z.
  char State() const {
    std::ifstream stat("/proc/" + std::to_string(program_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }
  bool AwaitState(char state) const {
    for (int waited = 0; waited < 5000; ++waited) {
      if (State() == state) return true;
      usleep(1000);
    }
    return false;
  }
  // A figure of /proc/<pid>/status, in kB (VmHWM: the peak resident size).
  long StatusKilobytes(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(program_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

  // The stand-in shell gives the terminal to the program's job, as `fg`
  // does for a job running in the background (no signal), or takes it
  // back, as the shell does when its job stops.
  void Foreground() { ShellCommand('f'); }
  void TakeTerminalBack() { ShellCommand('b'); }

  // Resizes the terminal's window, as dragging its frame does: the kernel
  // sends SIGWINCH to the terminal's foreground job.
  void Resize(int columns) const {
    const winsize size = {24, static_cast<unsigned short>(columns), 0, 0};
    ioctl(terminal_, TIOCSWINSZ, &size);
  }

  // The terminal's settings as the stand-in shell had them when it started
  // the job, read before the program could change them: what the program
  // must give back. A look at Terminal() once the session is up may come
  // after the program took its key-by-key mode, on a busy machine.
  const termios& ShellMode() const { return shellMode_; }
  termios Terminal() const {
    termios settings = {};
    tcgetattr(terminal_, &settings);
    return settings;
  }
  void SetTerminal(const termios& settings) const { tcsetattr(terminal_, TCSANOW, &settings); }

 private:
  static constexpr std::chrono::seconds kPatience{20};

  int OutputFd() const { return terminal_ >= 0 ? terminal_ : output_; }
  // Sends the command and waits (bounded) until the shell has carried it out.
  void ShellCommand(char command) {
    ASSERT_EQ(write(shellCommands_, &command, 1), 1);
    pollfd done = {shellAcks_, POLLIN, 0};
    ASSERT_EQ(poll(&done, 1, 5000), 1) << "the stand-in shell did not answer";
    char ack = 0;
    ASSERT_EQ(read(shellAcks_, &ack, 1), 1);
  }

  bool TakeOutput() {
    char bytes[4096];
    const ssize_t count = read(OutputFd(), bytes, sizeof bytes);
    if (count <= 0) return false;
    raw_.append(bytes, static_cast<std::size_t>(count));
    for (ssize_t i = 0; i < count; ++i) {
      if (bytes[i] != '\r') printed_.push_back(bytes[i]);
    }
    return true;
  }

  // What the program's process sets up for itself before exec.
  static bool SetUpProgram(const Options& options) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_DFL);
    for (const int signalNumber : options.ignoredSignals) signal(signalNumber, SIG_IGN);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (!options.devices.empty()) setenv("STICKBRIDGE_TEST_DEVICES", options.devices.c_str(), 1);
    return true;
  }

  void StartOnPipes(const Options& options) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    if (options.outputPipeSize > 0) fcntl(output[1], F_SETPIPE_SZ, options.outputPipeSize);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    waited_ = std::make_unique<ChildProcess>(command_, [&] {
      dup2(options.inputFile != nullptr ? open(options.inputFile, O_RDONLY) : input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      dup2(nowhere, STDERR_FILENO);
      if (options.closeInput) close(STDIN_FILENO);
      if (options.closeOutput) close(STDOUT_FILENO);
      return SetUpProgram(options);
    });
    program_ = waited_->Pid();
    close(input[0]);
    close(output[1]);
    close(nowhere);
    input_ = input[1];
    output_ = output[0];
    fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
  }

  // The stand-in shell: leads a session whose controlling terminal is the
  // pty, runs the program as a job (in the foreground unless asked for the
  // background), hands the terminal to it or takes it back on the test's
  // commands and, when the program ends, exits with its status (128 + the
  // signal for a signal).
  void StartOnTerminal(const Options& options) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) return;
    if (options.columns > 0) Resize(options.columns);
    const std::string slavePath = ptsname(terminal_);
    int report[2], commands[2], acks[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(commands, O_CLOEXEC) != 0 || pipe2(acks, O_CLOEXEC) != 0) return;
    waited_.reset(new ChildProcess(ChildProcess::Running([&]() -> int {
      setsid();
      const int slave = open(slavePath.c_str(), O_RDWR);
      ioctl(slave, TIOCSCTTY, 0);
      signal(SIGTTOU, SIG_IGN);
      JobStarted started = {};
      if (tcgetattr(slave, &started.shellMode) != 0) _exit(126);
      ChildProcess program(command_, [&] {
        setpgid(0, 0);
        if (!options.inBackground) tcsetpgrp(slave, getpid());
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) dup2(slave, fd);
        close(slave);
        return SetUpProgram(options);
      });
      started.program = program.Pid();
      setpgid(started.program, started.program);
      if (!options.inBackground) tcsetpgrp(slave, started.program);
      if (write(report[1], &started, sizeof started) != sizeof started) _exit(126);
      close(commands[1]);
      close(acks[0]);
      RunShell(program, slave, commands[0], acks[1]);
    })));
    close(report[1]);
    close(commands[0]);
    close(acks[1]);
    shellCommands_ = commands[1];
    shellAcks_ = acks[0];
    JobStarted started = {};
    if (read(report[0], &started, sizeof started) == sizeof started) {
      program_ = started.program;
      shellMode_ = started.shellMode;
    }
    close(report[0]);
  }

  // What the stand-in shell reports once its job is started.
  struct JobStarted {
    pid_t program;
    termios shellMode;
  };

  [[noreturn]] static void RunShell(ChildProcess& program, int slave, int commands, int acks) {
    for (;;) {
      if (program.Exited()) _exit(program.ExitCode());
      pollfd command = {commands, POLLIN, 0};
      if (poll(&command, 1, 5) != 1) continue;
      char what = 0;
      if (read(commands, &what, 1) != 1) {
        close(commands);
        commands = -1;
      } else {
        tcsetpgrp(slave, what == 'f' ? program.Pid() : getpgrp());
        if (write(acks, &what, 1) != 1) _exit(125);
      }
    }
  }

  CommandLine command_;
  std::unique_ptr<ChildProcess> waited_;  // the program, or the stand-in shell above it
  pid_t program_ = -1;
  int input_ = -1;
  int output_ = -1;
  int terminal_ = -1;
  int shellCommands_ = -1;
  int shellAcks_ = -1;
  bool ended_ = false;
  termios shellMode_ = {};
  std::string printed_;
  std::string raw_;  // the same with every \r
};

}  // namespace stickbridge::testing
