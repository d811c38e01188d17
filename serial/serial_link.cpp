#include "serial/serial_link.h"

namespace stickbridge {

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
  if (const std::string notice = port_.OpenNotice(); !notice.empty()) {
    const std::string line = "stickbridge: " + notice + "\n";
    output_.WriteError(line.data(), line.size());
  }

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
  const std::size_t queued = port_.QueuedCount();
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
