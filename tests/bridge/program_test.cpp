#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// The real stickbridge binary as a child process, its console on two pipes.
class Program {
 public:
  Program() {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      close(input[0]), close(input[1]), close(output[0]), close(output[1]);
      execl(STICKBRIDGE_BINARY, STICKBRIDGE_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~Program() {
    CloseInput();
    if (output_ >= 0) close(output_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Type(const std::string& text) { ASSERT_EQ(write(input_, text.data(), text.size()), (ssize_t)text.size()); }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // Reads the console until it ends with the given text, or until the
  // program closes it; bounded so a test never hangs.
  std::string ReadUntil(const std::string& ending) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!EndsWith(printed_, ending) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready = {output_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char bytes[512];
      const ssize_t count = read(output_, bytes, sizeof bytes);
      if (count <= 0) break;
      printed_.append(bytes, static_cast<std::size_t>(count));
    }
    return printed_;
  }
  std::string ReadAll() { return ReadUntil(std::string(1, '\0')); }

  // The exit status, or -1 when the program is still running after a while.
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
  static bool EndsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
  }
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string printed_;
};

const char kPrompts[] =
    "Select port number (default COM \"3\"): "
    "Select vJoy configration (default \"1\"): "
    "Disalbe logging? 1 for off (default \"0\"): ";

const char kWithoutUinput[] =
    "Starting...\n\n"
    "Creating vJoy connection\n"
    "vJoy driver not enabled: Failed Getting vJoy attributes.\n"
    "Couldn't connect to vJoy, quitting...\n"
    "Disconnected from joystick\n"
    "Closing down...\n\n"
    "Press any key to continue . . . ";

class ProgramWithoutUinput : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (access("/dev/uinput", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has uinput";
  }
};

TEST_P(ProgramWithoutUinput, ReportsTheMissingDriverAndExitsCleanly) {
  Program program;
  program.Type(GetParam());
  program.CloseInput();
  EXPECT_EQ(program.ReadAll(), std::string(kPrompts) + kWithoutUinput + "\n");
  EXPECT_EQ(program.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, ProgramWithoutUinput,
                         ::testing::Values("\n\n\n", "", "5\n2\n1\n", "99999999999999999999\n-1\nx", "\x1b\x1b\n"));

TEST(ProgramConsole, EachLineIsOutAsItIsPrintedAndPauseWaitsForTheInputsEnd) {
  if (access("/dev/uinput", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has uinput";
  Program program;
  EXPECT_EQ(program.ReadUntil("(default COM \"3\"): "), "Select port number (default COM \"3\"): ");
  program.Type("4\n");
  program.ReadUntil("(default \"1\"): ");
  program.Type("2\n");
  program.ReadUntil("(default \"0\"): ");
  program.Type("1\n");
  EXPECT_EQ(program.ReadUntil(". . . "), std::string(kPrompts) + kWithoutUinput);

  usleep(100 * 1000);
  EXPECT_TRUE(program.Running()) << "pause must wait while the input is open";
  program.CloseInput();
  EXPECT_EQ(program.ReadAll(), std::string(kPrompts) + kWithoutUinput + "\n");
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
