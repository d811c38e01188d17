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

}  // namespace

void SerialLink::Open(const char* portName) {
  Print(output_, "Creating serial connection\n");
  linkUp_ = false;

  switch (port_.OpenExclusive(portName)) {
    case SerialPort::OpenResult::Opened:
      break;
    case SerialPort::OpenResult::NotFound:
      Print(output_, "ERROR: Handle was not attached. Reason: %s not available.\n", portName);
      PrintCause(output_, port_.LastError());
      return;
    case SerialPort::OpenResult::Failed:
      // No line break: the caller's next line follows on the same line.
      Print(output_, "ERROR!!!");
      PrintCause(output_, port_.LastError());
      return;
  }
  Print(output_, "Found serial port\n");

  // A port that opened but cannot be configured is never used again, so it
  // is given back at once rather than held until the program ends.
  if (!port_.ReadSettings()) {
    Print(output_, "failed to get current serial parameters!\n");
    PrintCause(output_, port_.LastError());
    port_.ClosePort();
    return;
  }
  if (!port_.ApplyLineSettings()) {
    Print(output_, "ALERT: Could not set Serial Port parameters\n");
    PrintCause(output_, port_.LastError());
    port_.ClosePort();
    return;
  }
  Print(output_, "Connected to serial port\n");
  linkUp_ = true;
}

void SerialLink::Send(const std::uint8_t* bytes, std::size_t count) {
  if (!port_.Write(bytes, count)) port_.ClearError();
}

std::size_t SerialLink::Receive(std::uint8_t* buffer, std::size_t capacity) {
  return ReadQueued(buffer, capacity, port_.QueuedCount());
}

std::size_t SerialLink::Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize, FineClock& clock) {
  return ReadQueued(buffer, capacity, AwaitRestOfBlock(blockSize, clock));
}

// Part of a block in the queue is most likely a block still arriving: a USB
// serial adapter hands it over in packets, the last one after its latency
// timer. Nothing queued, or a whole block or more, is taken as it is.
std::size_t SerialLink::AwaitRestOfBlock(std::size_t blockSize, FineClock& clock) {
  std::size_t queued = port_.QueuedCount();
  if (queued == 0 || queued >= blockSize) return queued;
  const std::int64_t deadline = clock.NowMicroseconds() + LineMicroseconds(blockSize - queued) + kHandOverMicroseconds;
  for (std::int64_t left = deadline - clock.NowMicroseconds(); left > 0; left = deadline - clock.NowMicroseconds()) {
    clock.SleepMicroseconds(static_cast<int>(left < kRequeryMicroseconds ? left : kRequeryMicroseconds));
    queued = port_.QueuedCount();
    if (queued == 0 || queued >= blockSize) break;
  }
  return queued;
}

std::size_t SerialLink::ReadQueued(std::uint8_t* buffer, std::size_t capacity, std::size_t queued) {
  if (queued == 0) return 0;
  const long count = port_.Read(buffer, queued < capacity ? queued : capacity);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void SerialLink::Close() {
  if (!linkUp_) return;
  linkUp_ = false;
  port_.ClosePort();
  Print(output_, "Closed serial connection\n");
}

}  // namespace stickbridge
