#pragma once

// A trace of a run (--trace), read back and played to the poll cycle again:
// what a pilot sends with a fault report becomes a test. The trace's reads
// land at the port seam (scripted_port.h) on the scripted clock, each in the
// pass and before the read that took it, so that the replayed run meets the
// same bytes at the same places and can be held to the same decisions.
// Plain C++ only, so that the Windows tests can replay a trace too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_run.h"
#include "bridge/controller_frames.h"
#include "bridge/run_trace.h"
#include "bridge/trace_file.h"
#include "tests/support/bytes.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"
#include "tests/support/scripted_port.h"
#include "tests/support/trace_reading.h"

namespace stickbridge::testing {

// Plays the passes of a trace to a run on this console and port. What a
// pass read before its poll lands in the sleep before the pass. What its
// poll got lands after the poll: a whole reply or more when it was read,
// but within the pass's wait, where the read that took it waited; a part
// of one at once, so that the wait for its rest ends no later than it did.
// ESC ends the run after the last pass.
class TraceReplay {
 public:
  static constexpr std::int64_t kPassMicroseconds = 10000;

  TraceReplay(std::vector<TracedPass> passes, ScriptedConsole& console, ScriptedPort& port)
      : passes_(std::move(passes)) {
    console.escOnKeyTest = static_cast<int>(passes_.size());
    console.onSleep = [this, &port](int) {
      if (sleeps_ < passes_.size()) port.Land(passes_[sleeps_].late);
      ++sleeps_;
    };
    port.onWrite = [this, &port, &console](const Bytes& written) {
      if (written != kExpectedPollFrame || polls_ >= passes_.size()) return;
      const TracedPass& pass = passes_[polls_++];
      if (pass.got.empty()) return;
      const std::int64_t after =
          pass.got.size() < ControllerReply::kSize ? 0 : std::min(pass.gotAt, kPassMicroseconds - 1);
      port.LandAt(console.nowMicroseconds + after, pass.got);
    };
  }

 private:
  const std::vector<TracedPass> passes_;
  std::size_t sleeps_ = 0;
  std::size_t polls_ = 0;
};

// A trace file in memory, for a trace to be read back by the test once the
// trace has finished: the file, and the older part a full file was kept as.
class MemoryTraceFile : public TraceFile {
 public:
  struct Contents {
    std::string text;
    std::string older;
    int startedAnew = 0;
  };

  explicit MemoryTraceFile(Contents& contents) : contents_(contents) {}

  bool Write(const char* text, std::size_t length) override {
    contents_.text.append(text, length);
    return true;
  }
  bool StartAnew() override {
    contents_.older = std::move(contents_.text);
    contents_.text.clear();
    ++contents_.startedAnew;
    return true;
  }
  const SystemError& LastError() const override { return error_; }

 private:
  Contents& contents_;
  SystemError error_;
};

// A run of the bridge on this console, port and driver, traced (or not) to
// a file in memory: the trace's text once it has finished.
inline std::string RunTraced(ScriptedConsole& console, ScriptedPort& port, RecordingDriver& driver,
                             bool disableLogging = true, bool traced = true) {
  MemoryTraceFile::Contents file;
  RunTrace trace(std::make_unique<MemoryTraceFile>(file));
  RunBridge(RunSettings{"COM1", 1, disableLogging}, BridgePlatform{console, port, driver},
            {nullptr, traced ? &trace : nullptr});
  trace.Finish();
  return file.text;
}

// Plays the passes to a run of the bridge that is traced again, at the
// port seam on the scripted clock with this driver, and gives the replayed
// run's trace, for the test to hold to the passes played.
inline std::vector<TracedPass> ReplayedTrace(const std::vector<TracedPass>& passes, RecordingDriver& driver) {
  ScriptedConsole console;
  ScriptedPort port(&console);
  const TraceReplay replay(passes, console, port);
  return ReadTrace(RunTraced(console, port, driver));
}

}  // namespace stickbridge::testing
