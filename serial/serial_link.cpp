#include "serial/serial_link.h"

#include <algorithm>
#include <cstring>

namespace stickbridge {

namespace {

// 115200 baud with a start bit, 8 data bits and a stop bit: 86.8 us a byte.
constexpr std::int64_t kLineBitsPerSecond = 115200;
constexpr std::int64_t kBitsPerByte = 10;
// A USB serial adapter hands over its last short packet only when its
// latency timer runs out after the packet's last byte: 16 ms by default on
// Windows (which the program cannot change), 1 ms in Linux's low-latency
// mode, plus the USB frame and the driver's hand-on to the queue.
constexpr std::int64_t kTailHandOverMicroseconds = 20000;
// A line quiet this long has nothing more on its way from a low-latency
// adapter or a controller on the line itself.
constexpr std::int64_t kQuietMicroseconds = 2000;
// What the line's recent blocks showed is given as much again, and at least
// this much more: a busy machine now and then hands bytes over later than it
// did, the later the slower the line (an adapter's latency timer is a kernel
// timer too), and a fast line's short wait costs nothing to double.
constexpr std::int64_t kShownTimeMarginMicroseconds = 3000;

std::int64_t WithMargin(std::int64_t shown) { return shown + std::max(shown, kShownTimeMarginMicroseconds); }

// Rounded up, so that the wait is never shorter than the line needs.
std::int64_t LineMicroseconds(std::size_t bytes) {
  const std::int64_t bits = static_cast<std::int64_t>(bytes) * kBitsPerByte * 1000000;
  return (bits + kLineBitsPerSecond - 1) / kLineBitsPerSecond;
}

// A single error of the gone kind is not yet loss: a USB serial driver can
// report one while the adapter resets, and three passes are only 30 ms.
constexpr int kExchangesToLoss = 3;

}  // namespace

void ArrivalHistory::Note(std::int64_t firstMicroseconds, std::int64_t wholeMicroseconds) {
  arrivals_[next_] = {firstMicroseconds, wholeMicroseconds};
  next_ = (next_ + 1) % kRoom;
  if (kept_ < kRoom) ++kept_;
}

std::int64_t ArrivalHistory::Longest(std::int64_t (*measure)(const Arrival&)) const {
  std::int64_t longest = 0;
  for (std::size_t i = 0; i < kept_; ++i) longest = std::max(longest, measure(arrivals_[i]));
  return longest;
}

std::int64_t ArrivalHistory::LongestFirst() const {
  return Longest([](const Arrival& arrival) { return arrival.first; });
}

std::int64_t ArrivalHistory::LongestWhole() const {
  return Longest([](const Arrival& arrival) { return arrival.whole; });
}

std::int64_t ArrivalHistory::LongestSpread() const {
  return Longest([](const Arrival& arrival) { return arrival.whole - arrival.first; });
}

SerialLink::OpenStep SerialLink::Connect(SerialPort::OpenResult opened) {
  linkUp_ = false;
  switch (opened) {
    case SerialPort::OpenResult::Opened:
      break;
    case SerialPort::OpenResult::NotFound:
      return OpenStep::NotFound;
    case SerialPort::OpenResult::Failed:
      return OpenStep::OpenFailed;
  }
  // A port that opened but cannot be configured is never used again, so it
  // is given back at once rather than held until the program ends.
  if (!port_.ReadSettings()) {
    port_.ClosePort();
    return OpenStep::SettingsUnreadable;
  }
  if (!port_.ApplyLineSettings()) {
    port_.ClosePort();
    return OpenStep::SettingsRefused;
  }
  linkUp_ = true;
  exchangeDone_ = false;
  exchangeFoundGone_ = false;
  goneExchanges_ = 0;
  goneSinceDone_ = false;
  lossCause_ = {};
  unsentCount_ = 0;
  arrivals_.Forget();
  return OpenStep::Connected;
}

void SerialLink::Open(const char* portName) {
  Print(output_, "Creating serial connection\n");
  switch (Connect(port_.OpenExclusive(portName))) {
    case OpenStep::NotFound:
      Print(output_, "ERROR: Handle was not attached. Reason: %s not available.\n", portName);
      PrintCause(output_, port_.LastError());
      return;
    case OpenStep::OpenFailed:
      // No line break: the caller's next line follows on the same line.
      Print(output_, "ERROR!!!");
      PrintCause(output_, port_.LastError());
      return;
    case OpenStep::SettingsUnreadable:
      Print(output_, "Found serial port\nfailed to get current serial parameters!\n");
      PrintCause(output_, port_.LastError());
      return;
    case OpenStep::SettingsRefused:
      Print(output_, "Found serial port\nALERT: Could not set Serial Port parameters\n");
      PrintCause(output_, port_.LastError());
      return;
    case OpenStep::Connected:
      PrintConnected();
      return;
  }
}

// The lines of an open that worked, with what the port noticed on opening
// (another program holding it too) on standard error between them: the link
// is up all the same.
void SerialLink::PrintConnected() {
  Print(output_, "Found serial port\n");
  PrintNotice(output_, port_.OpenNotice());
  Print(output_, "Connected to serial port\n");
}

bool SerialLink::Reopen(const char* portName) {
  if (Connect(port_.ReopenExclusive(portName)) != OpenStep::Connected) {
    PrintNotice(output_, port_.RefusalNotice());
    return false;
  }
  Print(output_, "Creating serial connection\n");
  PrintConnected();
  return true;
}

// The cause is copied only at the first call to find the device gone, so
// the passes that fail after it allocate nothing.
void SerialLink::NoteCall() {
  switch (port_.LastCallResult()) {
    case SerialPort::CallResult::Done:
      exchangeDone_ = true;
      goneSinceDone_ = false;
      break;
    case SerialPort::CallResult::PassingFailure:
    case SerialPort::CallResult::NotCalled:
      break;
    case SerialPort::CallResult::DeviceGone:
      exchangeFoundGone_ = true;
      if (!goneSinceDone_) lossCause_ = port_.LastError();
      goneSinceDone_ = true;
      break;
  }
}

// An exchange in which any call found the device gone counts towards loss;
// one in which none did, and one worked, shows the device is there; one of
// nothing but passing failures (a full line) says nothing either way.
void SerialLink::EndExchange() {
  if (exchangeFoundGone_) {
    ++goneExchanges_;
  } else if (exchangeDone_) {
    goneExchanges_ = 0;
  }
  exchangeDone_ = false;
  exchangeFoundGone_ = false;
  if (goneExchanges_ < kExchangesToLoss) return;
  TakeDown();
}

void SerialLink::TakeDown() {
  linkUp_ = false;
  port_.ClosePort();
  unsentCount_ = 0;
}

// A failed write leaves nothing behind that could fail the next call too.
std::size_t SerialLink::WriteNoted(const std::uint8_t* bytes, std::size_t count) {
  const std::size_t written = port_.Write(bytes, count);
  NoteCall();
  if (port_.LastCallResult() != SerialPort::CallResult::Done) port_.ClearError();
  return written;
}

void SerialLink::Send(const std::uint8_t* bytes, std::size_t count) {
  if (SendRestOfBlock()) {
    const std::size_t written = WriteNoted(bytes, count);
    // Only a block the line took part of is torn; one it took nothing of is
    // dropped whole, as a failed write always was. A block longer than the
    // rest's room is never torn that way: the program's blocks are all far
    // shorter.
    const std::size_t rest = count - written;
    if (written > 0 && rest > 0 && rest <= sizeof unsent_) {
      std::memcpy(unsent_, bytes + written, rest);
      unsentCount_ = rest;
    }
  }
}

// True once nothing of an earlier block is left unsent.
bool SerialLink::SendRestOfBlock() {
  if (unsentCount_ == 0) return true;
  const std::size_t written = WriteNoted(unsent_, unsentCount_);
  std::memmove(unsent_, unsent_ + written, unsentCount_ - written);
  unsentCount_ -= written;
  return unsentCount_ == 0;
}

// Each read takes what is queued, so that the next wait sleeps until more
// arrives: a wait on a queue still holding bytes would return at once.
std::size_t SerialLink::Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize,
                                std::int64_t answerMicroseconds, FineClock& clock, bool lastOfExchange) {
  std::size_t count = 0;
  const std::int64_t began = clock.NowMicroseconds();
  std::int64_t deadline = began + FirstBytesMicroseconds(answerMicroseconds, blockSize);
  std::int64_t firstBytesAt = began;
  bool givenTail = false;
  for (bool await = answerMicroseconds > 0;; await = true) {
    if (await) AwaitBytesUntil(deadline, clock);
    if (PortGone()) break;
    const std::size_t read = ReadQueued(buffer + count, capacity - count);
    // A longer wait for the first bytes is for them alone: the rest of a
    // block is waited for from the answer time on, as ever.
    if (read > 0 && count == 0) {
      firstBytesAt = clock.NowMicroseconds();
      deadline = began + answerMicroseconds;
    }
    count += read;
    if (PortGone() || count >= capacity) break;
    if (count >= blockSize) {
      // Only a block waited for from its poll times how the line answers.
      if (count == blockSize && answerMicroseconds > 0)
        arrivals_.Note(firstBytesAt - began, clock.NowMicroseconds() - began);
      break;
    }
    const std::int64_t now = clock.NowMicroseconds();
    if (now < deadline) continue;
    // Part of a block is most likely a block still arriving: an adapter
    // hands it over in packets, the last one after its latency timer.
    if (count == 0 || givenTail) break;
    givenTail = true;
    deadline = RestDeadline(now, firstBytesAt, blockSize - count);
    if (deadline <= now) break;
  }
  if (lastOfExchange) EndExchange();
  return count;
}

// A line whose blocks came whole within the answer time needs no more for
// the first bytes; one behind a slow adapter, whose blocks took longer, may
// hand the first packet over near the end of it, or a busy machine a little
// after: the first bytes get the time they have lately taken with its margin,
// but never more than a block begun could get in all.
std::int64_t SerialLink::FirstBytesMicroseconds(std::int64_t answerMicroseconds, std::size_t blockSize) const {
  if (answerMicroseconds <= 0 || arrivals_.Empty() || arrivals_.LongestWhole() <= answerMicroseconds)
    return answerMicroseconds;
  const std::int64_t shown = WithMargin(arrivals_.LongestFirst());
  const std::int64_t most = answerMicroseconds + LineMicroseconds(blockSize) + kTailHandOverMicroseconds;
  return std::clamp(shown, answerMicroseconds, most);
}

// The rest of a block begun gets its line time and an adapter's hand-over,
// unless the line has shown it needs less: its recent blocks all came whole
// within so long of their first bytes (with its margin). A controller whose
// answers come whole at once then loses no more than its pass to a short one.
std::int64_t SerialLink::RestDeadline(std::int64_t now, std::int64_t firstBytesAt, std::size_t missing) const {
  const std::int64_t bound = now + LineMicroseconds(missing) + kTailHandOverMicroseconds;
  if (arrivals_.Empty()) return bound;
  return std::min(bound, firstBytesAt + WithMargin(arrivals_.LongestSpread()));
}

void SerialLink::DropUntilQuiet(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize, FineClock& clock) {
  const std::int64_t began = clock.NowMicroseconds();
  const std::int64_t latest = began + LineMicroseconds(blockSize) + kTailHandOverMicroseconds;
  std::int64_t quietFrom = began;
  // Every read follows a wait, as in Receive: a wait returns at once for
  // bytes already queued.
  for (;;) {
    const std::int64_t quietAt = quietFrom + kQuietMicroseconds;
    const std::int64_t deadline = quietAt < latest ? quietAt : latest;
    if (clock.NowMicroseconds() >= deadline) return;
    AwaitBytesUntil(deadline, clock);
    if (PortGone()) return;
    if (ReadQueued(buffer, capacity) > 0) quietFrom = clock.NowMicroseconds();
    if (PortGone()) return;
  }
}

void SerialLink::AwaitBytesUntil(std::int64_t deadline, FineClock& clock) {
  const std::int64_t left = deadline - clock.NowMicroseconds();
  port_.AwaitBytes(left > 0 ? static_cast<int>(left) : 0);
  NoteCall();
}

// Never asks for more than the port says is queued.
std::size_t SerialLink::ReadQueued(std::uint8_t* buffer, std::size_t capacity) {
  const std::size_t queued = port_.QueuedCount();
  NoteCall();
  if (queued == 0 || capacity == 0) return 0;
  const long count = port_.Read(buffer, queued < capacity ? queued : capacity);
  NoteCall();
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void SerialLink::Close() {
  if (!linkUp_) return;
  TakeDown();
  Print(output_, "Closed serial connection\n");
}

}  // namespace stickbridge
