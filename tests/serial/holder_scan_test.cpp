// The look for other processes that have the port open never touches the
// files they have open: one of them may be on a network or FUSE server
// that no longer answers, and a stat of it would hang the bridge for good.
// It runs once where its answer is shown, not at every silent retry. This
// program's own stat, open and opendir stand in front of the C library's,
// so that every file the scan reaches through them can be seen.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "serial/linux/port_holders.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/holding_process.h"

namespace {

// What the program touched while recording was on.
struct Touches {
  bool recording = false;
  std::vector<std::string> descriptorFiles;  // reached through a /proc/PID/fd/N link
  int processFolderScans = 0;                // opens of /proc itself
} touches;

std::string Resolved(int folder, const char* path) {
  if (path[0] == '/' || folder == AT_FDCWD) return path;
  char name[PATH_MAX];
  const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), name, sizeof name);
  return std::string(name, length > 0 ? static_cast<std::size_t>(length) : 0) + "/" + path;
}

bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// /proc/PID/fd/N, or the same of one of the process's threads.
bool IsDescriptorLink(const std::string& path) {
  const std::size_t last = path.rfind('/');
  if (path.rfind("/proc/", 0) != 0 || last == std::string::npos || !IsNumber(path.substr(last + 1))) return false;
  return last >= 3 && path.compare(last - 3, 4, "/fd/") == 0;
}

void Note(int folder, const char* path) {
  if (!touches.recording || path == nullptr) return;
  const std::string full = Resolved(folder, path);
  if (IsDescriptorLink(full)) touches.descriptorFiles.push_back(full);
  if (full == "/proc" || full == "/proc/") ++touches.processFolderScans;
}

int OpenNoted(int folder, const char* path, int flags, va_list arguments) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
  Note(folder, path);
  return static_cast<int>(syscall(SYS_openat, folder, path, flags, mode));
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* status) {
  Note(AT_FDCWD, path);
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, 0));
}

int lstat(const char* path, struct stat* status) {
  Note(AT_FDCWD, path);
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW));
}

int fstatat(int folder, const char* path, struct stat* status, int flags) {
  Note(folder, path);
  return static_cast<int>(syscall(SYS_newfstatat, folder, path, status, flags));
}

int statx(int folder, const char* path, int flags, unsigned int mask, struct statx* status) {
  Note(folder, path);
  return static_cast<int>(syscall(SYS_statx, folder, path, flags, mask, status));
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = OpenNoted(AT_FDCWD, path, flags, arguments);
  va_end(arguments);
  return fd;
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int fd = OpenNoted(folder, path, flags, arguments);
  va_end(arguments);
  return fd;
}

DIR* opendir(const char* path) {
  Note(AT_FDCWD, path);
  static const auto next = reinterpret_cast<DIR* (*)(const char*)>(dlsym(RTLD_NEXT, "opendir"));
  return next(path);
}

}  // extern "C"

namespace stickbridge::testing {
namespace {

// Records what the code in its scope touches.
struct Recording {
  Recording() {
    touches = Touches();
    touches.recording = true;
  }
  ~Recording() { touches.recording = false; }
};

TEST(HolderScan, FindsTheHolderWithoutTouchingAnyProcesssFiles) {
  Pty pty;
  const HoldingProcess holder("port-holder", DeviceOpen(pty.SlavePath(), false));
  ASSERT_TRUE(holder.Holding());
  std::vector<PortHolder> holders;
  {
    const Recording recording;
    holders = FindOtherHolders(pty.SlavePath());
  }
  EXPECT_EQ(DescribeHolders(holders), holder.Named());
  EXPECT_EQ(touches.processFolderScans, 1);
  EXPECT_EQ(touches.descriptorFiles, std::vector<std::string>{});
}

// A run that waits for a port another process has locked: the first open's
// cause names the holder, each silent try after it looks for nobody, and
// the open that works at last looks once for a holder to warn of.
TEST_F(BridgeRun, AWaitForABusyPortLooksForItsHoldersOnlyWhereItSaysWhatItFound) {
  HoldingProcess holder("port-holder", DeviceOpen(controller.SlavePath(), true));
  ASSERT_TRUE(holder.Holding());
  const std::string holderName = holder.Named();
  constexpr std::size_t kReleasedAfter = 160;  // three tries fail
  const std::string waiting = "Waiting for COM1...\n";
  console.onSleep = [&](int) {
    if (console.sleeps.size() == kReleasedAfter) holder.Release();
    // Nothing is sent while the port is waited for, so nothing to answer.
    const std::string& text = console.transcript;
    if (text.size() < waiting.size() || text.compare(text.size() - waiting.size(), waiting.size(), waiting) != 0) {
      controller.Step();
    }
  };
  controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  console.escOnKeyTest = 203;
  {
    const Recording recording;
    EXPECT_EQ(Run("COM1", 1, false, WaitingForThePort()), RunOutcome::kStopped);
  }
  EXPECT_NE(console.errors.find("another program has the port: " + holderName), std::string::npos) << console.errors;
  EXPECT_NE(console.transcript.find("Waiting for COM1...\nCreating serial connection\n"), std::string::npos)
      << console.transcript;
  EXPECT_EQ(touches.processFolderScans, 2);
  EXPECT_EQ(touches.descriptorFiles, std::vector<std::string>{});
}

}  // namespace
}  // namespace stickbridge::testing
