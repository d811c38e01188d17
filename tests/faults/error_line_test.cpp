// The cause of a failure on standard error where both standard streams go
// to one place: a log file (stickbridge >log 2>&1), a pipe, or a socket as
// the journal gives a service. There the cause begins on a line of its own
// even after "ERROR!!!", which ends no line; on a terminal, and with the
// streams apart, the bytes are as they always were. The stand-in build runs
// as a user starts it from a script, with the port held by another program
// or missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/pty.h"

namespace stickbridge::testing {
namespace {

enum class Streams { kApart, kSamePipe, kSameFile, kSameSocket, kSameTerminal };

struct Printed {
  std::string output;  // standard output, or both where they share a place
  std::string errors;  // standard error when apart
};

// Reads a descriptor until its end, or until nothing came for the given
// time: a pty's end never comes while the test holds its slave, so it is
// read once the program has ended.
std::string ReadAll(int fd, int idleMilliseconds = 20000) {
  std::string text;
  char bytes[4096];
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, idleMilliseconds) <= 0) break;
    const ssize_t count = read(fd, bytes, sizeof bytes);
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      if (bytes[i] != '\r') text.push_back(bytes[i]);
    }
  }
  return text;
}

// The stand-in run on COM1 of the folder, asking nothing and not pausing,
// its standard streams as the case puts them.
Printed RunWith(Streams streams, const std::string& devices) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  Pty terminal;
  char logPath[] = "/tmp/stickbridge-log-XXXXXX";
  switch (streams) {
    case Streams::kApart:
      if (pipe(out) != 0 || pipe(err) != 0) return {};
      break;
    case Streams::kSamePipe:
      if (pipe(out) != 0) return {};
      break;
    case Streams::kSameFile:
      out[1] = mkstemp(logPath);
      break;
    case Streams::kSameSocket:
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) return {};
      break;
    case Streams::kSameTerminal:
      out[1] = open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY);
      break;
  }
  ChildProcess child(CommandLine(STICKBRIDGE_STAND_IN, {"--port", "1", "--no-pause"}), [&] {
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1] >= 0 ? err[1] : out[1], STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    setenv("STICKBRIDGE_TEST_DEVICES", devices.c_str(), 1);
    return true;
  });
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  Printed printed;
  if (streams == Streams::kSameTerminal) {
    child.WaitToEnd();
    printed.output = ReadAll(terminal.MasterFd(), 100);
  } else if (streams == Streams::kSameFile) {
    child.WaitToEnd();
    const int log = open(logPath, O_RDONLY);
    printed.output = ReadAll(log);
    close(log);
    unlink(logPath);
  } else {
    printed.output = ReadAll(out[0]);
    if (err[0] >= 0) printed.errors = ReadAll(err[0]);
    child.WaitToEnd();
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
  }
  return printed;
}

constexpr char kQuitting[] =
    "Couldn't connect to COM port, quitting...\nDisconnected from joystick\nClosing down...\n\n";

struct Case {
  const char* name;
  Streams streams;
  bool breakBeforeCause;  // after "ERROR!!!"
};

void PrintTo(const Case& testCase, std::ostream* out) { *out << testCase.name; }

class ErrorLine : public ::testing::TestWithParam<Case> {
 protected:
  ErrorLine() { folder.Link("ttyACM0", port.SlavePath()); }

  Pty port;
  DeviceFolder folder;
};

TEST_P(ErrorLine, ACauseAfterErrorBeginsOnALineOfItsOwnWhereTheStreamsShareAPlace) {
  // Another program holds the port: "ERROR!!!", with no line break.
  const int holder = open(port.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const Printed apart = RunWith(Streams::kApart, folder.Path());
  const std::size_t error = apart.output.find("ERROR!!!");
  ASSERT_NE(error, std::string::npos) << apart.output;
  const std::string before = apart.output.substr(0, error + 8);
  ASSERT_EQ(apart.output, before + kQuitting) << "standard output of its own is as it always was";
  ASSERT_EQ(apart.errors.rfind("stickbridge: ", 0), 0u) << apart.errors;

  const Case& testCase = GetParam();
  EXPECT_EQ(RunWith(testCase.streams, folder.Path()).output,
            before + (testCase.breakBeforeCause ? "\n" : "") + apart.errors + kQuitting);
  close(holder);
}

TEST_P(ErrorLine, ACauseAfterAWholeLineGetsNoBreakOfItsOwn) {
  folder.Remove("ttyACM0");
  const Printed apart = RunWith(Streams::kApart, folder.Path());
  const std::string notFound = "ERROR: Handle was not attached. Reason: COM1 not available.\n";
  const std::size_t line = apart.output.find(notFound);
  ASSERT_NE(line, std::string::npos) << apart.output;
  const std::string before = apart.output.substr(0, line + notFound.size());
  ASSERT_EQ(apart.output, before + kQuitting);

  EXPECT_EQ(RunWith(GetParam().streams, folder.Path()).output, before + apart.errors + kQuitting);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorLine,
                         ::testing::Values(Case{"SamePipe", Streams::kSamePipe, true},
                                           Case{"SameFile", Streams::kSameFile, true},
                                           Case{"SameSocketAsTheJournal", Streams::kSameSocket, true},
                                           Case{"SameTerminal", Streams::kSameTerminal, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stickbridge::testing
