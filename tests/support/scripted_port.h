#pragma once

// A serial port at the operating system's seam, for what no real line can
// be made to do on demand: a call that fails in a given way, bytes that land
// at an exact moment of a scripted clock, a write the line takes only part
// of. The real ports are tested on a pty and under Wine; this one lets a test
// of the link or the poll cycle say exactly what each call finds. Plain C++
// only, so that the unit tests, the Windows tests and the fuzzers share it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "serial/serial_port.h"
#include "tests/support/bytes.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {

class ScriptedPort : public SerialPort {
 public:
  // The calls a script can make fail.
  enum class Call { kWrite, kQuery, kRead, kAwait };

  // Without a clock, bytes land only when the test lands them; with one, a
  // wait that finds nothing queued moves the clock on to the next landing,
  // or by the whole wait when none falls inside it.
  explicit ScriptedPort(ScriptedConsole* clock = nullptr) : clock_(clock) {}

  // --- The script ---
  // Puts bytes in the input queue now, or once the clock reads a moment.
  void Land(Bytes bytes) { queue_.insert(queue_.end(), bytes.begin(), bytes.end()); }
  void LandAt(std::int64_t microseconds, Bytes bytes) { landings_.push_back({microseconds, std::move(bytes)}); }
  // What each call finds; unset, every call works. The count is the call's
  // number among the calls of its kind (1 = the first).
  std::function<CallResult(Call, int)> result;
  // Called after each write the line took, with the bytes it took.
  std::function<void(const Bytes&)> onWrite;
  // How many bytes of each write the line takes, at most.
  std::size_t writeRoom = std::numeric_limits<std::size_t>::max();
  bool present = true;  // whether the port exists to be opened
  // The error code a failed call carries, in a cause that names the call
  // ("write", "query", "read", "await") and the port COM1.
  long errorCode = 5;

  // --- What the test sees ---
  Bytes wire;                        // every byte the line took
  std::vector<std::size_t> queries;  // what each queue query reported
  std::vector<std::size_t> reads;    // what each read asked for
  std::vector<int> waits;            // each wait's time-out, microseconds
  int opens = 0, closes = 0, errorsCleared = 0;
  bool open = false;
  // Broken promises of the link: a read of more than was queued, or of nothing.
  std::vector<std::string> violations;

  OpenResult OpenExclusive(const char*) override {
    ++opens;
    if (!present) {
      lastError_ = {"open", "COM1", 2, "No such file or directory"};
      return OpenResult::NotFound;
    }
    open = true;
    return OpenResult::Opened;
  }
  OpenResult ReopenExclusive(const char* portName) override { return OpenExclusive(portName); }
  bool ReadSettings() override { return true; }
  bool ApplyLineSettings() override { return true; }
  std::size_t Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!Answer(Call::kWrite, ++writes_)) return 0;
    const std::size_t taken = std::min(count, writeRoom);
    wire.insert(wire.end(), bytes, bytes + taken);
    if (onWrite) onWrite(Bytes(bytes, bytes + taken));
    return taken;
  }
  void ClearError() override { ++errorsCleared; }
  std::size_t QueuedCount() override {
    LandDue();
    const bool known = Answer(Call::kQuery, static_cast<int>(queries.size()) + 1);
    queries.push_back(known ? queue_.size() : 0);
    return queries.back();
  }
  long Read(std::uint8_t* buffer, std::size_t count) override {
    reads.push_back(count);
    if (count == 0 || queries.empty() || count > queries.back()) violations.push_back("read " + std::to_string(count));
    if (!Answer(Call::kRead, static_cast<int>(reads.size()))) return -1;
    count = std::min(count, queue_.size());
    std::copy_n(queue_.begin(), count, buffer);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<long>(count);
  }
  bool AwaitBytes(int timeoutMicroseconds) override {
    waits.push_back(timeoutMicroseconds);
    const bool works = Answer(Call::kAwait, static_cast<int>(waits.size()));
    LandDue();
    // A wait that fails still passes its time, as a driver's time-out does.
    if ((queue_.empty() || !works) && clock_ != nullptr) {
      std::int64_t until = clock_->nowMicroseconds + timeoutMicroseconds;
      for (const Landing& landing : landings_) until = std::min(until, std::max(landing.at, clock_->nowMicroseconds));
      clock_->nowMicroseconds = until;
      LandDue();
    }
    return works && !queue_.empty();
  }
  void ClosePort() override {
    if (open) ++closes;
    open = false;
  }
  CallResult LastCallResult() const override { return last_; }
  const SystemError& LastError() const override { return lastError_; }

 private:
  struct Landing {
    std::int64_t at;
    Bytes bytes;
  };

  bool Answer(Call call, int count) {
    static constexpr const char* kNames[] = {"write", "query", "read", "await"};
    last_ = result ? result(call, count) : CallResult::Done;
    if (last_ != CallResult::Done) {
      lastError_ = {kNames[static_cast<int>(call)], "COM1", errorCode, "error " + std::to_string(errorCode)};
    }
    return last_ == CallResult::Done;
  }
  void LandDue() {
    if (clock_ == nullptr) return;
    for (auto landing = landings_.begin(); landing != landings_.end();) {
      if (landing->at > clock_->nowMicroseconds) {
        ++landing;
        continue;
      }
      Land(landing->bytes);
      landing = landings_.erase(landing);
    }
  }

  ScriptedConsole* const clock_;
  std::deque<std::uint8_t> queue_;
  std::vector<Landing> landings_;
  int writes_ = 0;
  CallResult last_ = CallResult::Done;
  SystemError lastError_;
};

}  // namespace stickbridge::testing
