// The launcher every test starts its processes with, held to what the
// helpers built on it count on: how a child's end is told, and that a
// child holds nothing of another child's.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/holding_process.h"

namespace stickbridge::testing {
namespace {

constexpr std::chrono::seconds kPatience{20};

struct EndCase {
  const char* name;
  std::vector<std::string> shellCommand;  // after /bin/sh -c; empty: no such program
  bool setUpWorks;
  int exitCode;
  bool bySignal;
};

class ChildProcessEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ChildProcessEnd, TellsHowTheChildEnded) {
  const EndCase& end = GetParam();
  const bool found = !end.shellCommand.empty();
  std::vector<std::string> arguments = {"-c"};
  arguments.insert(arguments.end(), end.shellCommand.begin(), end.shellCommand.end());
  ChildProcess child(CommandLine(found ? "/bin/sh" : "/nonexistent/stickbridge-test", arguments),
                     [&end] { return end.setUpWorks; });
  ASSERT_TRUE(child.Started());

  EXPECT_EQ(child.Wait(kPatience), end.exitCode);
  EXPECT_EQ(child.EndedBySignal(), end.bySignal);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildProcessEnd,
                         ::testing::ValuesIn(std::vector<EndCase>{
                             {"Exits", {"exit 3"}, true, 3, false},
                             {"KilledBySignal", {"kill -9 $$"}, true, 128 + SIGKILL, true},
                             {"SetUpFails", {"exit 0"}, false, ChildProcess::kSetUpFailed, false},
                             {"NoSuchProgram", {}, true, ChildProcess::kCannotRun, false},
                         }),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(ChildProcessWait, ReturnsWhileTheChildRunsAndKillsItAtTheEnd) {
  pid_t pid = -1;
  {
    ChildProcess child(CommandLine("/bin/sh", {"-c", "exec sleep 600"}), [] { return true; });
    pid = child.Pid();
    EXPECT_EQ(child.Wait(std::chrono::milliseconds(0)), -1);
    EXPECT_FALSE(child.Exited());
  }
  EXPECT_NE(kill(pid, 0), 0) << "the child outlived its test";
}

// The pipes a process has open beside its standard streams, by inode.
std::set<ino_t> PipesOf(pid_t pid) {
  std::set<ino_t> pipes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (std::stoi(entry.path().filename().string()) <= STDERR_FILENO) continue;
    struct stat target = {};
    if (stat(entry.path().c_str(), &target) == 0 && S_ISFIFO(target.st_mode)) pipes.insert(target.st_ino);
  }
  return pipes;
}

// A program started while another process holds something must not get
// the holder's pipes: one that kept the end the holder waits on would keep
// the holder, and so its hold, alive after the test released it.
TEST(HoldingProcessPipes, AProgramStartedMeanwhileGetsNoneOfThem) {
  HoldingProcess holder("stickbridge-hold", [] { return true; });
  ASSERT_TRUE(holder.Holding());
  ChildProcess program(CommandLine("/bin/sh", {"-c", "exec sleep 600"}), [] { return true; });
  ASSERT_TRUE(program.Started());
  // Until the program has replaced the shell it still has the pipes the
  // fork gave it, whatever becomes of them at exec.
  for (int waited = 0; waited < 20000; ++waited) {
    std::error_code ignored;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(program.Pid()) + "/exe", ignored).filename() ==
        "sleep") {
      break;
    }
    usleep(1000);
  }

  const std::set<ino_t> held = PipesOf(holder.Pid());
  for (const ino_t pipe : PipesOf(program.Pid())) EXPECT_EQ(held.count(pipe), 0u) << "pipe " << pipe;
  program.Signal(SIGKILL);
  program.WaitToEnd();
  holder.Release();
}

}  // namespace
}  // namespace stickbridge::testing
