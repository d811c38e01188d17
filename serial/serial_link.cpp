#include "serial/serial_link.h"

namespace stickbridge {

namespace {

// 115200 baud with a start bit, 8 data bits and a stop bit: 86.8 us a byte.
constexpr std::int64_t kLineBitsPerSecond = 115200;
constexpr std::int64_t kBitsPerByte = 10;
// A USB serial adapter hands its last short packet over only when its
// latency timer runs out: 1 ms in low-latency mode, plus the USB frame and
// the driver's hand-on to the queue.
constexpr std::int64_t kHandOverMicroseconds = 2000;
// The queue is asked again this often while a block is arriving: the rest
// comes in one packet, so asking more often would only find the same count,
// and a waiting pass ends at most this long after the packet has landed.
constexpr std::int64_t kRequeryMicroseconds = 500;

// Rounded up, so that the wait is never shorter than the line needs.
std::int64_t LineMicroseconds(std::size_t bytes) {
  const std::int64_t bits = static_cast<std::int64_t>(bytes) * kBitsPerByte * 1000000;
  return (bits + kLineBitsPerSecond - 1) / kLineBitsPerSecond;
}

// A single error of the gone kind is not yet loss: a USB serial driver can
// report one while the adapter resets, and three passes are only 30 ms.
constexpr int kExchangesToLoss = 3;

}  // namespace

SerialLink::OpenStep SerialLink::Connect(const char* portName) {
  linkUp_ = false;
  switch (port_.OpenExclusive(portName)) {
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
  return OpenStep::Connected;
}

void SerialLink::Open(const char* portName) {
  Print(output_, "Creating serial connection\n");
  switch (Connect(portName)) {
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
  if (Connect(portName) != OpenStep::Connected) return false;
  Print(output_, "Creating serial connection\n");
  PrintConnected();
  return true;
}

void SerialLink::NoteCall() {
  switch (port_.LastCallResult()) {
    case SerialPort::CallResult::Done:
      exchangeDone_ = true;
      break;
    case SerialPort::CallResult::PassingFailure:
      break;
    case SerialPort::CallResult::DeviceGone:
      exchangeFoundGone_ = true;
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
  linkUp_ = false;
  port_.ClosePort();
}

void SerialLink::Send(const std::uint8_t* bytes, std::size_t count) {
  if (!port_.Write(bytes, count)) port_.ClearError();
  NoteCall();
}

std::size_t SerialLink::Receive(std::uint8_t* buffer, std::size_t capacity) {
  const std::size_t queued = port_.QueuedCount();
  NoteCall();
  return ReadQueued(buffer, capacity, queued);
}

std::size_t SerialLink::Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize, FineClock& clock,
                                BlockWait wait) {
  const std::size_t queued =
      wait == BlockWait::kUntilQuiet ? AwaitQuiet(blockSize, clock) : AwaitRestOfBlock(blockSize, clock);
  return ReadQueued(buffer, capacity, queued);
}

// Part of a block in the queue is most likely a block still arriving: a USB
// serial adapter hands it over in packets, the last one after its latency
// timer. Nothing queued, or a whole block or more, is taken as it is.
std::size_t SerialLink::AwaitRestOfBlock(std::size_t blockSize, FineClock& clock) {
  std::size_t queued = port_.QueuedCount();
  NoteCall();
  if (queued == 0 || queued >= blockSize) return queued;
  const std::int64_t deadline = clock.NowMicroseconds() + LineMicroseconds(blockSize - queued) + kHandOverMicroseconds;
  for (std::int64_t left = deadline - clock.NowMicroseconds(); left > 0; left = deadline - clock.NowMicroseconds()) {
    clock.SleepMicroseconds(static_cast<int>(left < kRequeryMicroseconds ? left : kRequeryMicroseconds));
    queued = port_.QueuedCount();
    NoteCall();
    if (queued == 0 || queued >= blockSize) break;
  }
  return queued;
}

// Out of step, the queue may hold the end of one block and the start of
// the next, so its count says nothing of where a block ends; a pause in the
// bytes does. An adapter hands a block over in packets no further apart than
// its hand-over, so the wait ends once none has landed for that long, and at
// the latest when a whole block would have crossed the line since it began.
std::size_t SerialLink::AwaitQuiet(std::size_t blockSize, FineClock& clock) {
  std::size_t queued = port_.QueuedCount();
  NoteCall();
  if (queued == 0) return queued;
  const std::int64_t began = clock.NowMicroseconds();
  const std::int64_t deadline = began + LineMicroseconds(blockSize) + kHandOverMicroseconds;
  std::int64_t quietUntil = began + kHandOverMicroseconds;
  for (std::int64_t now = began; now < deadline && now < quietUntil; now = clock.NowMicroseconds()) {
    const std::int64_t left = (deadline < quietUntil ? deadline : quietUntil) - now;
    clock.SleepMicroseconds(static_cast<int>(left < kRequeryMicroseconds ? left : kRequeryMicroseconds));
    const std::size_t before = queued;
    queued = port_.QueuedCount();
    NoteCall();
    if (queued == 0) break;
    if (queued != before) quietUntil = clock.NowMicroseconds() + kHandOverMicroseconds;
  }
  return queued;
}

// The read that ends a pass's exchange with the port, whatever it found.
std::size_t SerialLink::ReadQueued(std::uint8_t* buffer, std::size_t capacity, std::size_t queued) {
  long count = 0;
  if (queued > 0) {
    count = port_.Read(buffer, queued < capacity ? queued : capacity);
    NoteCall();
  }
  EndExchange();
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void SerialLink::Close() {
  if (!linkUp_) return;
  linkUp_ = false;
  port_.ClosePort();
  Print(output_, "Closed serial connection\n");
}

}  // namespace stickbridge
