#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/host/wine_session.h"

namespace stickbridge::wine {

// A Windows program run by Wine with standard input and output on a
// terminal of its own, whose window is this many columns wide: Wine gives
// it a console (conhost, drawing the console's screen buffer on the
// terminal with escape sequences), sized by the terminal when it starts.
// Standard error goes to a file. What the terminal got is kept byte for
// byte.
class WineConsoleProgram {
 public:
  WineConsoleProgram(const std::string& exe, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment, int columns);
  ~WineConsoleProgram();
  WineConsoleProgram(const WineConsoleProgram&) = delete;
  WineConsoleProgram& operator=(const WineConsoleProgram&) = delete;

  // What the terminal got so far.
  std::string Screen() const;
  // Waits until the terminal's text, without escape sequences and blanks,
  // holds these words (given without blanks); false when the timeout
  // passed first.
  bool WaitForWords(const std::string& words, milliseconds timeout) const { return WaitForWords(words, 1, timeout); }
  // The same, until they came this many times.
  bool WaitForWords(const std::string& words, std::size_t times, milliseconds timeout) const;
  // The exit code, or -1 when the program had to be killed at the timeout.
  int Wait(milliseconds timeout);
  std::string Errors() const;

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string errorsPath_;
  std::atomic<bool> stopReading_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string screen_;
  bool exited_ = false;
  int exitCode_ = -1;
};

// Text a terminal got, without its escape sequences (CSI and OSC) and
// without blanks, which conhost often draws as cursor moves.
std::string WordsOf(const std::string& screen);

}  // namespace stickbridge::wine
