#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/console.h"

namespace stickbridge::testing {

// A console the test drives: it keeps the transcript, presses ESC or asks
// for a stop on the pass the test names, and lets the test decide what a
// sleep means (nothing, or a step of a simulated controller). Its clock is
// simulated: it stands still but for the sleeps, which move it on at once
// by the time they were asked for.
class ScriptedConsole : public Console {
 public:
  void Write(const char* text, std::size_t length) override { transcript.append(text, length); }
  void WriteError(const char* text, std::size_t length) override {
    errorsAt.push_back(transcript.size());
    errors.append(text, length);
  }
  // A line the output refuses is noted in refused instead of the transcript.
  bool TryWrite(const char* text, std::size_t length) override {
    ++tryWrites;
    if (refuseTryWrite && refuseTryWrite(tryWrites)) {
      refused.append(text, length);
      return false;
    }
    Write(text, length);
    return true;
  }
  void BeginRun() override { events.push_back("BeginRun"); }
  void EndRun() override { events.push_back("EndRun"); }

  bool EscPressed() override {
    ++keyTests;
    return escOnKeyTest != 0 && keyTests >= escOnKeyTest;
  }
  bool KeyWatchNeedsPasses() override { return hasKeys; }
  bool StopRequested() override { return stopRequested || (stopAfterSleeps != 0 && sleeps.size() >= stopAfterSleeps); }

  void Sleep(int milliseconds) override {
    sleptAt.push_back(nowMicroseconds);
    sleeps.push_back(milliseconds);
    nowMicroseconds += std::int64_t{milliseconds} * 1000;
    if (onSleep) onSleep(milliseconds);
  }
  // Noted among the sleeps in whole milliseconds, 0 for a deadline already
  // past.
  void SleepUntil(std::int64_t microseconds) override {
    const std::int64_t left = microseconds > nowMicroseconds ? microseconds - nowMicroseconds : 0;
    const int milliseconds = static_cast<int>(left / 1000);
    sleptAt.push_back(nowMicroseconds);
    sleeps.push_back(milliseconds);
    nowMicroseconds += left;
    if (onSleep) onSleep(milliseconds);
  }
  std::int64_t NowMicroseconds() override { return nowMicroseconds; }
  void SleepMicroseconds(int microseconds) override {
    fineSleeps.push_back(microseconds);
    nowMicroseconds += microseconds;
    if (onFineSleep) onFineSleep(microseconds);
  }
  void Pause() override { events.push_back("Pause"); }
  int ColumnsWide() override { return columns; }

  // Set by the test.
  int escOnKeyTest = 0;                  // the key test (1 = first) from which ESC is down; 0 never
  bool hasKeys = true;                   // false: no terminal, so no key to watch
  std::size_t stopAfterSleeps = 0;       // a stop signal once this many sleeps have passed; 0 never
  std::function<void(int)> onSleep;      // what happens while the program sleeps
  std::function<void(int)> onFineSleep;  // what happens in a sleep of microseconds
  bool stopRequested = false;            // a stop signal from now on
  int columns = 0;                       // the terminal's width; 0 not known
  // Whether the output refuses the given droppable line (1 = first); unset, it takes them all.
  std::function<bool(int)> refuseTryWrite;

  // Seen by the test.
  std::string transcript;  // standard output
  std::string errors;      // standard error
  // How long the transcript was at each write to standard error, for where
  // a line there came among the others.
  std::vector<std::size_t> errorsAt;
  std::vector<std::string> events;
  std::vector<int> sleeps;            // milliseconds
  std::vector<std::int64_t> sleptAt;  // the clock as each of them began
  std::vector<int> fineSleeps;        // microseconds
  std::int64_t nowMicroseconds = 0;
  int keyTests = 0;
  int tryWrites = 0;
  std::string refused;  // the droppable lines the output refused
};

}  // namespace stickbridge::testing
