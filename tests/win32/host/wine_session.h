#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/holding_process.h"
#include "tests/support/pty.h"

namespace stickbridge::wine {

using std::chrono::milliseconds;
using testing::Bytes;

// The Wine prefix the tests run in, from WINEPREFIX; the tests refuse to
// touch a user's default prefix.
std::string Prefix();
// A Windows program built beside these tests, from the environment the
// cross build gives this test (STICKBRIDGE_EXE and the like).
std::string Artifact(const char* variable);
// The name a Windows program uses for a Linux path (Wine's Z: drive).
std::string WindowsPath(const std::string& linuxPath);

// A folder of the test's own, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string Entry(const std::string& name) const { return path_ + "/" + name; }
  void CopyIn(const std::string& file) const;

 private:
  std::string path_;
};

// Keeps a pty's slave as the controlling terminal of a small session of its
// own, so that neither Wine's server nor the program under test ever adopts
// it (Wine's server would, and would flood its log when the line closes).
class TerminalHolder {
 public:
  explicit TerminalHolder(const std::string& slavePath);

 private:
  testing::HoldingProcess holder_;
};

// Maps COMn to any Linux path: a pty's slave, or a device that is no serial
// port.
class ComLink {
 public:
  ComLink(int number, const std::string& target);
  ~ComLink();
  ComLink(const ComLink&) = delete;
  ComLink& operator=(const ComLink&) = delete;

 private:
  std::string link_;
};

// A pty's slave made fit to be COMn of the Wine prefix: held as a terminal
// and linked under that name.
class PtyAsComPort {
 public:
  PtyAsComPort(int number, const std::string& slavePath) : holder_(slavePath), link_(number, slavePath) {}

 private:
  TerminalHolder holder_;
  ComLink link_;
};

// A bare pseudo-terminal as COMn, the master ours; its line starts in the
// kernel's default mode, as a port that nobody has configured.
class PtyComPort {
 public:
  explicit PtyComPort(int number) : comPort_(number, pty_.SlavePath()) {}

  // The slave's line settings, as the program left them.
  termios Settings() const;
  void SetSettings(const termios& settings) const;
  bool Write(const Bytes& bytes) { return pty_.Write(bytes.data(), bytes.size(), milliseconds(2000)); }
  // Holds back, and lets go again, everything the program writes to the
  // line, as a controller that stops reading does: its writes find no room.
  void StopOutput() const;
  void ResumeOutput() const;
  // Reads until count bytes came or the timeout passed.
  Bytes Read(std::size_t count, milliseconds timeout) { return pty_.Read(count, timeout); }

 private:
  testing::Pty pty_;
  PtyAsComPort comPort_;
};

// A Windows program run by Wine in a session of its own, with standard
// input from a text we give and standard output collected as it comes by a
// thread, standard error in a file. It starts in its own folder unless
// another is given. A ChildProcess whose program is wine.
class WineProgram {
 public:
  WineProgram(const std::string& exe, const std::vector<std::string>& arguments, const std::string& input,
              const std::map<std::string, std::string>& environment = {}, bool keepInputOpen = false,
              const std::string& workingFolder = {});
  ~WineProgram();
  WineProgram(const WineProgram&) = delete;
  WineProgram& operator=(const WineProgram&) = delete;

  // Ends standard input, when it was kept open.
  void CloseInput();
  // Sends a signal to the Wine process that is the program; Wine turns
  // SIGINT into the console's Ctrl+C event.
  void Signal(int signal) const;
  // Stops reading standard output, and makes its pipe as small as Linux
  // allows (a page), so that it is soon full, as a reader that stopped;
  // reading again takes up where it left off.
  void StopReadingOutput();
  void ReadOutputAgain();
  // Standard output so far, with Wine's CR of every CRLF taken out.
  std::string Output() const;
  // Waits until the output holds text; false when the timeout passed first.
  bool WaitForOutput(const std::string& text, milliseconds timeout) const;
  // Waits for the exit; the exit code, or -1 when the program had to be
  // killed at the timeout (or died of a signal).
  int Wait(milliseconds timeout);
  // What Wine said on standard error, for failure messages.
  std::string Errors() const;

 private:
  // Standard input and output, each a pipe ([0] the reading end), and
  // standard error, a file.
  struct Streams {
    Streams();
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int errors = -1;
    std::string errorsPath;
  };

  WineProgram(const testing::CommandLine& command, std::vector<std::string> settings, const std::string& directory);
  static std::vector<std::string> Settings(const std::map<std::string, std::string>& environment);

  Streams streams_;
  testing::ChildProcess child_;
  int input_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  int outputFd_ = -1;
  bool readingStopped_ = false;
};

// Runs a program to its end; its exit code, -1 when it ran out of time.
int RunToEnd(const std::string& exe, const std::vector<std::string>& arguments, milliseconds timeout);

std::vector<std::string> ReadLines(const std::string& path);

// A Wine program's text as it came through a pipe or a file, where Wine
// ends its lines with CRLF, with LF alone.
inline std::string WithoutCarriageReturns(const std::string& text) {
  std::string plain;
  for (const char c : text) {
    if (c != '\r') plain += c;
  }
  return plain;
}

}  // namespace stickbridge::wine
