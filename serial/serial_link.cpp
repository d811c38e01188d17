#include "serial/serial_link.h"

namespace stickbridge {

void SerialLink::Open(const char* portName) {
  Print(console_, "Creating serial connection\n");
  linkUp = false;

  switch (port_.OpenExclusive(portName)) {
    case SerialPort::OpenResult::Opened:
      break;
    case SerialPort::OpenResult::NotFound:
      Print(console_, "ERROR: Handle was not attached. Reason: %s not available.\n", portName);
      return;
    case SerialPort::OpenResult::Failed:
      Print(console_, "ERROR!!!");
      return;
  }
  Print(console_, "Found serial port\n");

  // A port that opened but cannot be configured is never used again, so it
  // is given back at once rather than held until the program ends.
  if (!port_.ReadSettings()) {
    Print(console_, "failed to get current serial parameters!\n");
    port_.ClosePort();
    return;
  }
  if (!port_.ApplyLineSettings()) {
    Print(console_, "ALERT: Could not set Serial Port parameters\n");
    port_.ClosePort();
    return;
  }
  Print(console_, "Connected to serial port\n");
  linkUp = true;
}

void SerialLink::Send(const std::uint8_t* bytes, std::size_t count) {
  if (!port_.Write(bytes, count)) port_.ClearError();
}

std::size_t SerialLink::Receive(std::uint8_t* buffer, std::size_t capacity) {
  const std::size_t queued = port_.QueuedCount();
  if (queued == 0) return 0;
  const long count = port_.Read(buffer, queued < capacity ? queued : capacity);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

void SerialLink::Close() {
  if (!linkUp) return;
  linkUp = false;
  port_.ClosePort();
  Print(console_, "Closed serial connection\n");
}

}  // namespace stickbridge
