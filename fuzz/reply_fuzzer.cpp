// Arbitrary controller traffic through the real poll cycle. The fuzz input
// scripts what the serial line does in each pass of RunBridge and what the
// controller answers to each poll; the joystick calls, the console lines,
// the wire, the waits and the sleeps that come out are then compared with
// what the cycle's rules, written out again here from scratch and played on
// a line of their own that the same script drives, say they must be.
//
// Input layout:
//   byte 0      run settings: bit 0 switches logging off, bits 1-4 give the
//               device number minus one. Missing: logging on, device 1.
//   then, per pass of the cycle, a chunk:
//     byte 0    low 8 bits of the answer's length
//     byte 1    bit 0: bit 8 of the length (the length is taken modulo 301,
//                      so every length 0-300 is reachable)
//               bit 1: every write of this pass fails (the line takes none)
//               bit 2: the line takes at most 17 bytes of each write
//               bit 3: the pass's first queue query fails (reports 0)
//               bit 4: the pass's first read fails
//               bit 5: every read of the pass returns half (rounded up) of
//                      what it asked for
//               bit 6: the pass's first wait in the kernel fails
//     byte 2    when the answer lands: the low 4 bits choose the delay of
//               its first half, the high 4 bits that of its second half,
//               from kDelays, counted from the moment the poll's last byte
//               went out; 0 for both lands it whole at once
//     then      the bytes the controller answers to the poll of that number
//               (the n-th chunk's to the n-th poll to reach it), as many as
//               the length says (fewer if the input ends first)
// The bytes wait in the port's input queue until read, across passes. Time
// is the scripted console's: it moves by the run's sleeps and by each wait
// in the kernel that finds nothing queued, up to the next landing.
// ESC is down at the key test of the last pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_run.h"
#include "serial/serial_port.h"
#include "tests/support/bytes.h"
#include "tests/support/expected_text.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"
#include "tests/support/scripted_port.h"

namespace {

namespace support = stickbridge::testing;
using stickbridge::SerialPort;
using support::Bytes;
using support::kReadCapacity;
using support::LittleEndianWord;
using support::ScriptedConsole;
using support::ScriptedPort;

constexpr std::size_t kLargestAnswer = 300;
constexpr std::size_t kReplySize = 76;
constexpr std::size_t kFrameSize = 34;
constexpr std::uint8_t kReplyStart = 0x55;
constexpr std::size_t kTornWriteRoom = 17;
constexpr std::int64_t kSettleMicroseconds = 2000 * 1000;
constexpr std::int64_t kPassMicroseconds = 10000;
// A reply's tail from a USB serial adapter: the missing bytes' time at
// 115200 baud, 10 bits a byte, rounded up to the microsecond, plus 20 ms
// for the hand-over. A line after a read out of step is quiet after 2 ms
// without a byte, and waited on for at most a whole reply's tail.
constexpr std::int64_t kHandOverMicroseconds = 20000;
constexpr std::int64_t kQuietMicroseconds = 2000;
// What the line has shown of its last 16 whole replies is allowed twice
// over, and never less than 3 ms beyond it.
constexpr std::size_t kRepliesRemembered = 16;
constexpr std::int64_t kLeastRoomMicroseconds = 3000;
// Around the moments a pass cares about: the reply's 10 ms, its tail, the
// start of the next pass, and well beyond.
constexpr std::int64_t kDelays[16] = {0,     300,   3000,  6600,  9999,  10000, 10001, 12000,
                                      16000, 20000, 26000, 29999, 30000, 33000, 40000, 100000};

const Bytes& kStartFrame = support::kExpectedStartFrame;
const Bytes& kPollFrame = support::kExpectedPollFrame;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "reply_fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

void Check(bool holds, const std::string& what) {
  if (!holds) Fail(what);
}

struct Pass {
  bool writesFail = false;
  bool writesTorn = false;
  bool firstQueryFails = false;
  bool firstReadFails = false;
  bool halfReads = false;
  bool firstWaitFails = false;
  std::int64_t firstHalfDelay = 0;
  std::int64_t secondHalfDelay = 0;
  Bytes answer;
};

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
    const unsigned timing = at < size ? data[at++] : 0;
    const std::size_t length = ((control & 0x01) << 8 | low) % (kLargestAnswer + 1);
    pass.writesFail = (control & 0x02) != 0;
    pass.writesTorn = (control & 0x04) != 0;
    pass.firstQueryFails = (control & 0x08) != 0;
    pass.firstReadFails = (control & 0x10) != 0;
    pass.halfReads = (control & 0x20) != 0;
    pass.firstWaitFails = (control & 0x40) != 0;
    pass.firstHalfDelay = kDelays[timing & 0x0F];
    pass.secondHalfDelay = kDelays[timing >> 4];
    const std::size_t available = std::min(size - at, length);
    pass.answer.assign(data + at, data + at + available);
    at += available;
    script.passes.push_back(std::move(pass));
  }
  // ESC ends the run at the first key test when the script has no pass.
  if (script.passes.empty()) script.passes.emplace_back();
  return script;
}

// The port as the script has it: the line at the operating system's seam
// on the console's clock, whose calls in each pass fail or fall short as
// that pass says. The pass under way is told by the key tests, one at the
// end of each pass; nothing fails before the first pass (the start frame).
class FuzzPort : public ScriptedPort {
 public:
  FuzzPort(const Script& script, ScriptedConsole& clock) : ScriptedPort(&clock), script_(script), clock_(clock) {
    result = [this](Call call, int) { return Result(call); };
  }

  std::size_t Write(const std::uint8_t* bytes, std::size_t count) override {
    const Pass* pass = Faults();
    writeRoom = pass != nullptr && pass->writesTorn ? kTornWriteRoom : std::numeric_limits<std::size_t>::max();
    return ScriptedPort::Write(bytes, count);
  }

  long Read(std::uint8_t* buffer, std::size_t count) override {
    Check(count != 0 && !queries.empty() && count <= queries.back(),
          "a read asked for more than was queued, or for nothing");
    Check(count <= kReadCapacity, "a read asked for more than the buffer holds");
    const Pass* pass = Faults();
    return ScriptedPort::Read(buffer, pass != nullptr && pass->halfReads ? (count + 1) / 2 : count);
  }

 private:
  const Pass* Faults() {
    if (clock_.sleeps.empty()) return nullptr;
    const auto pass = static_cast<std::size_t>(clock_.keyTests);
    if (pass != pass_) {
      pass_ = pass;
      queries_ = reads_ = waits_ = 0;
    }
    return pass < script_.passes.size() ? &script_.passes[pass] : nullptr;
  }

  CallResult Result(Call call) {
    const Pass* pass = Faults();
    if (pass == nullptr) return CallResult::Done;
    bool fails = false;
    switch (call) {
      case Call::kWrite:
        fails = pass->writesFail;
        break;
      case Call::kQuery:
        fails = ++queries_ == 1 && pass->firstQueryFails;
        break;
      case Call::kRead:
        fails = ++reads_ == 1 && pass->firstReadFails;
        break;
      case Call::kAwait:
        fails = ++waits_ == 1 && pass->firstWaitFails;
        break;
    }
    return fails ? CallResult::PassingFailure : CallResult::Done;
  }

  const Script& script_;
  const ScriptedConsole& clock_;
  std::size_t pass_ = std::numeric_limits<std::size_t>::max();
  int queries_ = 0, reads_ = 0, waits_ = 0;
};

// The controller at the far end of a FuzzPort: it takes the bytes the line
// took, checks that they are the start frame and then poll frames, and
// answers the n-th poll with the n-th chunk's bytes, each half landing at
// its delay after the poll's last byte.
class Controller {
 public:
  Controller(const Script& script, FuzzPort& port, const ScriptedConsole& clock)
      : script_(script), port_(port), clock_(clock) {
    port_.onWrite = [this](const Bytes& bytes) { Take(bytes); };
  }

  std::size_t polls() const { return polls_; }

 private:
  void Take(const Bytes& bytes) {
    for (const std::uint8_t byte : bytes) {
      frame_.push_back(byte);
      if (frame_.size() == kFrameSize) Answer();
    }
  }

  void Answer() {
    if (!started_) {
      Check(frame_ == kStartFrame, "the first frame is not the start frame");
      started_ = true;
    } else {
      Check(frame_ == kPollFrame, "a frame after the first is not the poll frame");
      Check(polls_ < script_.passes.size(), "more polls than passes");
      const Pass& pass = script_.passes[polls_++];
      const std::size_t half = pass.answer.size() / 2;
      const auto cut = pass.answer.begin() + static_cast<std::ptrdiff_t>(half);
      if (half > 0) port_.LandAt(clock_.nowMicroseconds + pass.firstHalfDelay, Bytes(pass.answer.begin(), cut));
      if (cut != pass.answer.end())
        port_.LandAt(clock_.nowMicroseconds + pass.secondHalfDelay, Bytes(cut, pass.answer.end()));
    }
    frame_.clear();
  }

  const Script& script_;
  FuzzPort& port_;
  const ScriptedConsole& clock_;
  Bytes frame_;
  bool started_ = false;
  std::size_t polls_ = 0;
};

// Rounded up, so that no wait is shorter than the line needs.
std::int64_t LineMicroseconds(std::size_t bytes) {
  return (static_cast<std::int64_t>(bytes) * 10 * 1000000 + 115200 - 1) / 115200;
}

bool IsWhole(const Bytes& read) { return read.size() == kReplySize && read[0] == kReplyStart; }

// What the run must do, and how its line must be used.
struct Expected {
  std::vector<std::string> driverCalls;
  std::string transcript;
  std::vector<int> sleeps;
  Bytes wire;
  std::vector<std::size_t> reads;
  std::vector<int> waits;
  int errorsCleared = 0;
};

// The cycle's rules, played on a line of their own. A pass:
//  1. Unless the last pass was out of step, what is queued at its start is
//     read (and the rest of a reply begun there waited for): a whole reply
//     after a pass that got nothing is that pass's, late, and fed; any other
//     bytes, or any after a pass that fed, put the pass out of step.
//  2. Out of step, the line is read and dropped until it is quiet.
//  3. The poll goes out, its unsent rest first should the last one be torn;
//     its reply is waited for 10 ms from then, a begun one its tail more,
//     and fed if the read is exactly a reply; any other read that took
//     bytes is out of step.
//     Once the line has given whole replies (reads of exactly a reply's
//     length after a poll), the tail ends no later than the first bytes
//     plus the longest time any of the last 16 took from its first bytes to
//     whole, doubled and at least 3 ms more. Once one of them took longer
//     than the 10 ms to come whole, the first bytes get the longest time any
//     took to come, doubled and at least 3 ms more, no less than the 10 ms
//     and no more than 10 ms and a whole reply's tail; the rest is still
//     waited for from 10 ms after the poll.
//  4. ESC is tested and the pass sleeps out its 10 ms from its start.
class RulesRun {
 public:
  explicit RulesRun(const Script& script) : script_(script) {}

  Expected WorkOut() {
    const std::string id = std::to_string(script_.deviceId);
    expected_.driverCalls = {"vJoyEnabled()",
                             "GetvJoyManufacturerString()",
                             "GetvJoyProductString()",
                             "GetvJoySerialNumberString()",
                             "GetVJDStatus(" + id + ")",
                             "AcquireVJD(" + id + ")",
                             "ResetVJD(" + id + ")"};
    expected_.transcript = support::kDriverFound + support::DeviceAcquired(script_.deviceId) + support::kReady;
    port_.OpenExclusive("COM3");
    Send(kStartFrame);
    clock_.Sleep(static_cast<int>(kSettleMicroseconds / 1000));
    for (std::size_t pass = 0; pass < script_.passes.size(); ++pass) RunPass();
    expected_.transcript += support::kEsc + support::kTeardown;
    expected_.driverCalls.push_back("RelinquishVJD(" + id + ")");
    expected_.sleeps = clock_.sleeps;
    expected_.wire = port_.wire;
    expected_.reads = port_.reads;
    expected_.waits = port_.waits;
    return expected_;
  }

 private:
  enum class Outcome { kNothing, kFed, kOutOfStep };
  std::optional<std::int64_t> planned_;

  // Passes keep to a 10 ms grid: one begun less than a millisecond after
  // its planned start counts from that start, one later from its own.
  void RunPass() {
    if (!planned_ || clock_.nowMicroseconds - *planned_ >= 1000) planned_ = clock_.nowMicroseconds;
    const std::int64_t began = *planned_;
    *planned_ += kPassMicroseconds;
    if (last_ != Outcome::kOutOfStep) {
      const Bytes late = Receive(0);
      if (!late.empty() && last_ == Outcome::kNothing && IsWhole(late)) {
        Feed(late);
        last_ = Outcome::kFed;
      } else if (!late.empty()) {
        last_ = Outcome::kOutOfStep;
      }
    }
    if (last_ == Outcome::kOutOfStep) DropUntilQuiet();
    Send(kPollFrame);
    const Bytes read = Receive(kPassMicroseconds);
    last_ = read.empty() ? Outcome::kNothing : IsWhole(read) ? Outcome::kFed : Outcome::kOutOfStep;
    if (last_ == Outcome::kFed) Feed(read);
    clock_.EscPressed();
    clock_.SleepUntil(began + kPassMicroseconds);
  }

  // A frame the line took part of is sent whole, over as many sends as the
  // line needs: its rest goes out first on the next send, and a new frame
  // only once it has gone. A frame the line took nothing of is dropped.
  void Send(const Bytes& frame) {
    if (!unsent_.empty()) {
      unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(Write(unsent_)));
      if (!unsent_.empty()) return;
    }
    const std::size_t taken = Write(frame);
    if (taken > 0) unsent_.assign(frame.begin() + static_cast<std::ptrdiff_t>(taken), frame.end());
  }
  std::size_t Write(const Bytes& bytes) {
    const std::size_t taken = port_.Write(bytes.data(), bytes.size());
    if (port_.LastCallResult() != SerialPort::CallResult::Done) ++expected_.errorsCleared;
    return taken;
  }

  // Every read asks for what the queue holds, within the room left.
  std::size_t ReadQueued(Bytes& into, std::size_t room) {
    const std::size_t queued = port_.QueuedCount();
    if (queued == 0 || room == 0) return 0;
    std::uint8_t buffer[kReadCapacity];
    const long count = port_.Read(buffer, std::min(queued, room));
    if (count <= 0) return 0;
    into.insert(into.end(), buffer, buffer + count);
    return static_cast<std::size_t>(count);
  }

  void AwaitUntil(std::int64_t deadline) {
    port_.AwaitBytes(static_cast<int>(std::max<std::int64_t>(deadline - clock_.nowMicroseconds, 0)));
  }

  // Up to a reply's worth or the buffer's, within the answer time (longer
  // for the first bytes behind a line that has shown it slow); a reply begun
  // by then is given its tail. With no answer time, only what is queued
  // already, and the tail of a reply begun there.
  Bytes Receive(std::int64_t answerMicroseconds) {
    Bytes read;
    const std::int64_t waitBegan = clock_.nowMicroseconds;
    std::int64_t deadline = waitBegan + FirstBytesWindow(answerMicroseconds);
    std::optional<std::int64_t> firstBytesAt;
    bool tailGiven = false;
    for (bool wait = answerMicroseconds > 0;; wait = true) {
      if (wait) AwaitUntil(deadline);
      ReadQueued(read, kReadCapacity - read.size());
      if (!firstBytesAt && !read.empty()) {
        firstBytesAt = clock_.nowMicroseconds;
        deadline = waitBegan + answerMicroseconds;
      }
      if (read.size() == kReplySize && answerMicroseconds > 0)
        Remember(*firstBytesAt - waitBegan, clock_.nowMicroseconds - waitBegan);
      if (read.size() >= kReplySize || read.size() >= kReadCapacity) return read;
      if (clock_.nowMicroseconds < deadline) continue;
      if (read.empty() || tailGiven) return read;
      tailGiven = true;
      deadline = TailEnds(*firstBytesAt, kReplySize - read.size());
      if (deadline <= clock_.nowMicroseconds) return read;
    }
  }

  static std::int64_t WithRoom(std::int64_t shown) {
    return shown < kLeastRoomMicroseconds ? shown + kLeastRoomMicroseconds : 2 * shown;
  }

  void Remember(std::int64_t firstBytes, std::int64_t whole) {
    if (recent_.size() == kRepliesRemembered) recent_.erase(recent_.begin());
    recent_.push_back({firstBytes, whole});
  }

  // The longest of one of the remembered replies' times.
  template <typename Measure>
  std::int64_t LongestRecent(Measure measure) const {
    std::int64_t longest = 0;
    for (const RecentReply& reply : recent_) longest = std::max(longest, measure(reply));
    return longest;
  }

  std::int64_t FirstBytesWindow(std::int64_t answerMicroseconds) const {
    if (answerMicroseconds == 0 || recent_.empty()) return answerMicroseconds;
    if (LongestRecent([](const RecentReply& reply) { return reply.whole; }) <= answerMicroseconds)
      return answerMicroseconds;
    const std::int64_t shown = WithRoom(LongestRecent([](const RecentReply& reply) { return reply.firstBytes; }));
    const std::int64_t ceiling = answerMicroseconds + LineMicroseconds(kReplySize) + kHandOverMicroseconds;
    return std::min(std::max(shown, answerMicroseconds), ceiling);
  }

  // The rest of a reply begun, due from now: the missing bytes' line time and
  // the hand-over, or less when the line's recent replies all came whole
  // sooner after their first bytes.
  std::int64_t TailEnds(std::int64_t firstBytesAt, std::size_t missing) const {
    const std::int64_t fixedTail = clock_.nowMicroseconds + LineMicroseconds(missing) + kHandOverMicroseconds;
    if (recent_.empty()) return fixedTail;
    const std::int64_t spread = LongestRecent([](const RecentReply& reply) { return reply.whole - reply.firstBytes; });
    return std::min(fixedTail, firstBytesAt + WithRoom(spread));
  }

  void DropUntilQuiet() {
    const std::int64_t latest = clock_.nowMicroseconds + LineMicroseconds(kReplySize) + kHandOverMicroseconds;
    std::int64_t quietFrom = clock_.nowMicroseconds;
    for (;;) {
      const std::int64_t deadline = std::min(quietFrom + kQuietMicroseconds, latest);
      if (clock_.nowMicroseconds >= deadline) return;
      AwaitUntil(deadline);
      Bytes dropped;
      if (ReadQueued(dropped, kReadCapacity) > 0) quietFrom = clock_.nowMicroseconds;
    }
  }

  // Each channel is a signed 16-bit number, low byte first; the button
  // holds until the switch says otherwise.
  void Feed(const Bytes& reply) {
    const long x = LittleEndianWord(reply, 43) + 1000L;
    const long y = LittleEndianWord(reply, 39) + 1000L;
    const long z = LittleEndianWord(reply, 31) + 1000L;
    const long rx = LittleEndianWord(reply, 35) + 1000L;
    const long switchValue = LittleEndianWord(reply, 51);
    if (switchValue == 780) button_ = true;
    if (switchValue == -780) button_ = false;
    const int button = button_ ? 1 : 0;
    if (!script_.disableLogging) expected_.transcript += support::LogLine({x, y, z, rx, button});
    for (std::string& call : support::RecordingDriver::FeedCalls(x, y, z, rx, button, script_.deviceId)) {
      expected_.driverCalls.push_back(std::move(call));
    }
  }

  const Script& script_;
  ScriptedConsole clock_;
  FuzzPort port_{script_, clock_};
  Controller controller_{script_, port_, clock_};
  Expected expected_;
  Bytes unsent_;
  Outcome last_ = Outcome::kNothing;
  bool button_ = false;
  // How the line's last whole replies came, oldest first, each timed from
  // the start of the wait that took it.
  struct RecentReply {
    std::int64_t firstBytes, whole;
  };
  std::vector<RecentReply> recent_;
};

template <typename Item>
std::string Listed(const std::vector<Item>& items) {
  std::string text;
  for (const Item& item : items) text += " " + std::to_string(item);
  return text;
}

void CheckRun(const Script& script, const Expected& expected, const ScriptedConsole& console, const FuzzPort& port,
              const Controller& controller, const support::RecordingDriver& driver) {
  const std::size_t passes = script.passes.size();
  Check(controller.polls() <= passes, "more polls than passes");
  Check(port.wire == expected.wire,
        "the wire differs:\n  got:      " + support::Hex(port.wire) + "\n  expected: " + support::Hex(expected.wire));
  Check(port.waits == expected.waits,
        "the waits differ\n  got:     " + Listed(port.waits) + "\n  expected:" + Listed(expected.waits));
  Check(port.reads == expected.reads,
        "the reads differ\n  got:     " + Listed(port.reads) + "\n  expected:" + Listed(expected.reads));
  Check(port.violations.empty(), "the link broke a promise to the port");
  Check(port.errorsCleared == expected.errorsCleared, "the errors cleared differ from the failed writes");
  Check(port.opens == 1 && port.closes == 1 && !port.open, "the port was not opened once and closed once");
  Check(console.keyTests == static_cast<int>(passes), "the ESC key was not tested exactly once per pass");
  Check(console.fineSleeps.empty(), "the cycle slept to wait instead of waiting in the kernel");
  Check(console.sleeps == expected.sleeps,
        "the sleeps differ\n  got:     " + Listed(console.sleeps) + "\n  expected:" + Listed(expected.sleeps));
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script = ParseScript(data, size);
  const Expected expected = RulesRun(script).WorkOut();

  support::RecordingDriver driver;
  ScriptedConsole console;
  FuzzPort port(script, console);
  Controller controller(script, port, console);
  console.escOnKeyTest = static_cast<int>(script.passes.size());
  stickbridge::RunBridge(stickbridge::RunSettings{"COM3", script.deviceId, script.disableLogging},
                         {console, port, driver});

  CheckRun(script, expected, console, port, controller, driver);
  return 0;
}
