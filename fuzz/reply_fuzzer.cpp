// Arbitrary controller traffic through the real poll cycle. The fuzz input
// scripts what the serial port does on each pass of RunBridge; the joystick
// calls and the console lines that come out are then compared with what the
// acceptance rule, written out again here from scratch, says they must be.
//
// Input layout:
//   byte 0      run settings: bit 0 switches logging off, bits 1-4 give the
//               device number minus one. Missing: logging on, device 1.
//   then, per pass of the cycle, a chunk:
//     byte 0    low 8 bits of the length
//     byte 1    bit 0: bit 8 of the length (the length is taken modulo 301,
//                      so every length 0-300 is reachable)
//               bit 1: the poll frame's write fails this pass
//               bit 2: the port cannot tell how much is queued (reports 0)
//               bit 3: the read fails
//               bit 4: the read returns only half of what was asked
//               bits 5-7: k; when not 0, the second half of the bytes lands
//                      k * 1500 us after the poll, while the link may be
//                      waiting for it or after its wait has given up
//     then      the bytes that arrive from the controller in answer to this
//               pass's poll, as many as the length says (fewer if the input
//               ends first)
// The bytes arrive in the port's input queue, which keeps what a pass did not
// read: a read is capped at the poll cycle's read capacity, and the rest waits
// for the next pass. Time is the scripted console's: it moves only by the
// run's sleeps.
// ESC is down at the key test of the last pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_run.h"
#include "serial/serial_port.h"
#include "tests/support/bytes.h"
#include "tests/support/expected_text.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"

namespace {

namespace support = stickbridge::testing;
using stickbridge::testing::Bytes;
using stickbridge::testing::kReadCapacity;
using stickbridge::testing::LittleEndianWord;

constexpr std::size_t kLargestChunk = 300;
constexpr std::size_t kReplySize = 76;
constexpr std::uint8_t kReplyStart = 0x55;
constexpr std::int64_t kLateStepMicroseconds = 1500;
// The link's wait for the rest of a reply: the missing bytes' time at
// 115200 baud, 10 bits a byte, rounded up to the microsecond, plus the
// adapter's 2000 us, asking the queue again every 500 us. After a dropped
// read, the wait for a pause: 2000 us without a byte landing, within a whole
// reply's time plus the 2000 us.
constexpr std::int64_t kHandOverMicroseconds = 2000;
constexpr std::int64_t kRequeryMicroseconds = 500;

const Bytes& kStartFrame = stickbridge::testing::kExpectedStartFrame;
const Bytes& kPollFrame = stickbridge::testing::kExpectedPollFrame;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "reply_fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

void Check(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}

struct Pass {
  bool writeFails = false;
  bool queueUnknown = false;
  bool readFails = false;
  bool readHalf = false;
  int lateSteps = 0;
  Bytes arriving;  // with the poll
  Bytes late;      // lateSteps * 1500 us after it
};

std::int64_t WaitBound(std::size_t queued) {
  const std::int64_t bits = static_cast<std::int64_t>(kReplySize - queued) * 10 * 1000000;
  return (bits + 115200 - 1) / 115200 + kHandOverMicroseconds;
}

// Bytes on their way, landing in the queue at their moment.
struct Landing {
  std::int64_t at;
  Bytes bytes;
};

void Land(std::deque<Landing>& landings, std::deque<std::uint8_t>& queue, std::int64_t now) {
  while (!landings.empty() && landings.front().at <= now) {
    queue.insert(queue.end(), landings.front().bytes.begin(), landings.front().bytes.end());
    landings.pop_front();
  }
}

struct Script {
  bool disableLogging = false;
  int deviceId = 1;
  std::vector<Pass> passes;
};

Script ParseScript(const std::uint8_t* data, std::size_t size) {
  Script script;
  std::size_t at = 0;
  if (at < size) {
    script.disableLogging = (data[at] & 0x01) != 0;
    script.deviceId = 1 + ((data[at] >> 1) & 0x0F);
    ++at;
  }
  while (at < size) {
    Pass pass;
    const unsigned low = data[at++];
    const unsigned control = at < size ? data[at++] : 0;
    const std::size_t length = ((control & 0x01) << 8 | low) % (kLargestChunk + 1);
    pass.writeFails = (control & 0x02) != 0;
    pass.queueUnknown = (control & 0x04) != 0;
    pass.readFails = (control & 0x08) != 0;
    pass.readHalf = (control & 0x10) != 0;
    pass.lateSteps = static_cast<int>((control >> 5) & 0x07);
    const std::size_t available = size - at < length ? size - at : length;
    const std::size_t onTime = pass.lateSteps == 0 ? available : available / 2;
    pass.arriving.assign(data + at, data + at + onTime);
    pass.late.assign(data + at + onTime, data + at + available);
    at += available;
    script.passes.push_back(std::move(pass));
  }
  // ESC ends the run at the first key test when the script has no pass.
  if (script.passes.empty()) script.passes.emplace_back();
  return script;
}

// A serial port that plays the script: the controller's answer to the n-th
// poll lands in the input queue as that poll is written (a late half when
// the console's clock reaches its moment), and the port keeps
// to its own contract (never reads more than it was asked for) while
// checking that the link keeps to its part (never asks for more than is
// queued, never more than its buffer, and never reads when nothing is).
class ScriptedPort : public stickbridge::SerialPort {
 public:
  ScriptedPort(const Script& script, const stickbridge::testing::ScriptedConsole& clock)
      : script_(script), clock_(clock) {}

  OpenResult OpenExclusive(const char*) override {
    Check(!opened_, "the port was opened twice");
    opened_ = true;
    return OpenResult::Opened;
  }
  bool ReadSettings() override { return true; }
  bool ApplyLineSettings() override { return true; }

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    Check(opened_ && !closed_, "a write on a port that is not open");
    const Bytes frame(bytes, bytes + count);
    if (writes_ == 0) {
      Check(frame == kStartFrame, "the first write is not the start frame");
      ++writes_;
      return true;
    }
    Check(frame == kPollFrame, "a write after the first is not the poll frame");
    Check(polls_ < script_.passes.size(), "more polls than passes: the cycle went on after ESC");
    current_ = &script_.passes[polls_++];
    Land(landings_, queue_, clock_.nowMicroseconds);
    queue_.insert(queue_.end(), current_->arriving.begin(), current_->arriving.end());
    if (!current_->late.empty()) {
      landings_.push_back({clock_.nowMicroseconds + current_->lateSteps * kLateStepMicroseconds, current_->late});
    }
    ++writes_;
    return Note(!current_->writeFails);
  }

  void ClearError() override {
    Check(current_ != nullptr && current_->writeFails, "the error was cleared without a failed write");
    ++errorsCleared_;
  }

  std::size_t QueuedCount() override {
    Check(current_ != nullptr, "the queue was asked about before the first poll");
    ++queueQuestions_;
    Land(landings_, queue_, clock_.nowMicroseconds);
    lastQueued_ = current_->queueUnknown ? 0 : queue_.size();
    Note(!current_->queueUnknown);
    return lastQueued_;
  }

  long Read(std::uint8_t* buffer, std::size_t count) override {
    Check(current_ != nullptr, "a read before the first poll");
    Check(count != 0 && count <= lastQueued_, "a read asked for more than was queued, or for nothing");
    Check(count <= kReadCapacity, "a read asked for more than the buffer holds");
    ++reads_;
    if (!Note(!current_->readFails)) return -1;
    const std::size_t delivered = current_->readHalf ? count / 2 : count;
    for (std::size_t i = 0; i < delivered; ++i) {
      buffer[i] = queue_.front();
      queue_.pop_front();
    }
    return static_cast<long>(delivered);
  }

  void ClosePort() override {
    Check(opened_ && !closed_, "the port was closed twice or without being opened");
    closed_ = true;
  }
  const stickbridge::SystemError& LastError() const override { return noError_; }
  // Its failures are all of the passing kind: the script's port is never lost.
  CallResult LastCallResult() const override { return lastCall_; }

  std::size_t polls() const { return polls_; }
  std::size_t errorsCleared() const { return errorsCleared_; }
  std::size_t queueQuestions() const { return queueQuestions_; }
  std::size_t reads() const { return reads_; }
  bool closed() const { return closed_; }

 private:
  bool Note(bool succeeded) {
    lastCall_ = succeeded ? CallResult::Done : CallResult::PassingFailure;
    return succeeded;
  }

  const stickbridge::SystemError noError_;
  CallResult lastCall_ = CallResult::Done;
  const Script& script_;
  const stickbridge::testing::ScriptedConsole& clock_;
  const Pass* current_ = nullptr;
  std::deque<std::uint8_t> queue_;
  std::deque<Landing> landings_;
  std::size_t lastQueued_ = 0;
  bool opened_ = false;
  bool closed_ = false;
  std::size_t writes_ = 0;
  std::size_t polls_ = 0;
  std::size_t errorsCleared_ = 0;
  std::size_t queueQuestions_ = 0;
  std::size_t reads_ = 0;
};

std::string Call(const char* format, long a, long b, unsigned c) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// What the run must do, worked out from the script alone.
struct Expected {
  std::vector<std::string> driverCalls;
  std::string transcript;
  std::size_t errorsCleared = 0;
  std::size_t reads = 0;
  std::size_t queueQuestions = 0;
  std::vector<int> fineSleeps;
};

Expected WorkOut(const Script& script) {
  Expected expected;
  const long device = script.deviceId;
  const std::string id = std::to_string(device);
  expected.driverCalls = {"vJoyEnabled()",
                          "GetvJoyManufacturerString()",
                          "GetvJoyProductString()",
                          "GetvJoySerialNumberString()",
                          "GetVJDStatus(" + id + ")",
                          "AcquireVJD(" + id + ")",
                          "ResetVJD(" + id + ")"};
  expected.transcript = support::kDriverFound + support::DeviceAcquired(script.deviceId) + support::kReady;

  std::deque<std::uint8_t> queue;
  std::deque<Landing> landings;
  std::int64_t now = 2000 * 1000;  // after the settling sleep
  bool button = false;
  // Whether the last read that took bytes was dropped.
  bool outOfStep = false;
  for (const Pass& pass : script.passes) {
    Land(landings, queue, now);
    queue.insert(queue.end(), pass.arriving.begin(), pass.arriving.end());
    if (!pass.late.empty()) landings.push_back({now + pass.lateSteps * kLateStepMicroseconds, pass.late});
    if (pass.writeFails) ++expected.errorsCleared;
    const auto ask = [&] {
      ++expected.queueQuestions;
      Land(landings, queue, now);
      return pass.queueUnknown ? std::size_t{0} : queue.size();
    };
    const auto sleep = [&](std::int64_t until) {
      const std::int64_t step = std::min(until - now, kRequeryMicroseconds);
      expected.fineSleeps.push_back(static_cast<int>(step));
      now += step;
    };
    std::size_t queued = ask();
    if (outOfStep && queued != 0) {
      // After a dropped read, anything queued is waited on until no byte has
      // landed for the hand-over, or a whole reply's time is up.
      const std::int64_t deadline = now + WaitBound(0);
      std::int64_t quietUntil = now + kHandOverMicroseconds;
      while (now < std::min(deadline, quietUntil)) {
        sleep(std::min(deadline, quietUntil));
        const std::size_t before = queued;
        queued = ask();
        if (queued == 0) break;
        if (queued != before) quietUntil = now + kHandOverMicroseconds;
      }
    } else if (queued != 0 && queued < kReplySize) {
      // Part of a reply is waited for, until the rest is there or its time is up.
      const std::int64_t deadline = now + WaitBound(queued);
      while (now < deadline && queued != 0 && queued < kReplySize) {
        sleep(deadline);
        queued = ask();
      }
    }
    // What this pass reads: whatever is queued, at most a buffer's worth,
    // unless the port cannot tell or the read fails.
    Bytes read;
    if (queued != 0) {
      ++expected.reads;
      const std::size_t asked = queued < kReadCapacity ? queued : kReadCapacity;
      if (!pass.readFails) {
        const std::size_t got = pass.readHalf ? asked / 2 : asked;
        read.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(got));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(got));
      }
    }
    // Only one whole reply, read by itself, reaches the joystick.
    const bool whole = read.size() == kReplySize && read[0] == kReplyStart;
    if (!read.empty()) outOfStep = !whole;
    if (whole) {
      // Each channel is a signed 16-bit number, low byte first.
      const long x = LittleEndianWord(read, 43) + 1000L;
      const long y = LittleEndianWord(read, 39) + 1000L;
      const long z = LittleEndianWord(read, 31) + 1000L;
      const long rx = LittleEndianWord(read, 35) + 1000L;
      const long switchValue = LittleEndianWord(read, 51);
      if (switchValue == 780) button = true;
      if (switchValue == -780) button = false;
      if (!script.disableLogging) expected.transcript += support::LogLine({x, y, z, rx, button ? 1 : 0});
      expected.driverCalls.push_back(Call("SetAxis(%ld, %ld, 0x%X)", x, device, 0x30));
      expected.driverCalls.push_back(Call("SetAxis(%ld, %ld, 0x%X)", y, device, 0x31));
      expected.driverCalls.push_back(Call("SetAxis(%ld, %ld, 0x%X)", z, device, 0x32));
      expected.driverCalls.push_back(Call("SetAxis(%ld, %ld, 0x%X)", rx, device, 0x33));
      expected.driverCalls.push_back(Call("SetBtn(%ld, %ld, %u)", button ? 1 : 0, device, 1));
    }
    now += 10 * 1000;
  }
  expected.transcript += support::kEsc + support::kTeardown;
  expected.driverCalls.push_back("RelinquishVJD(" + id + ")");
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script = ParseScript(data, size);
  const Expected expected = WorkOut(script);

  stickbridge::testing::RecordingDriver driver;
  stickbridge::testing::ScriptedConsole console;
  ScriptedPort port(script, console);
  console.escOnKeyTest = static_cast<int>(script.passes.size());
  stickbridge::RunBridge("COM3", script.deviceId, script.disableLogging, {console, port, driver});

  const std::size_t passes = script.passes.size();
  Check(port.polls() == passes, "the number of polls differs from the number of passes");
  Check(port.queueQuestions() == expected.queueQuestions,
        "the queue was not asked about once per pass and once after each sleep of a wait");
  Check(console.fineSleeps == expected.fineSleeps, "the waits for a reply's rest differ");
  Check(port.reads() == expected.reads, "the number of reads differs");
  Check(port.errorsCleared() == expected.errorsCleared, "the errors cleared differ from the failed writes");
  Check(port.closed(), "the port was left open");
  Check(console.keyTests == static_cast<int>(passes), "the ESC key was not tested exactly once per pass");

  std::vector<int> sleeps(1, 2000);
  sleeps.insert(sleeps.end(), passes, 10);
  Check(console.sleeps == sleeps, "the run did not settle for 2000 ms and then sleep 10 ms per pass");
  Check(console.events == std::vector<std::string>({"BeginRun", "EndRun"}), "the run scope was not kept");

  if (driver.calls != expected.driverCalls) {
    std::string what = "the joystick calls differ\n  got:";
    for (const std::string& call : driver.calls) what += "\n    " + call;
    what += "\n  expected:";
    for (const std::string& call : expected.driverCalls) what += "\n    " + call;
    Fail(what);
  }
  if (console.transcript != expected.transcript) {
    Fail("the console lines differ\n  got:\n" + console.transcript + "\n  expected:\n" + expected.transcript);
  }
  return 0;
}
