#include "serial/serial_link.h"

namespace stickbridge {

namespace {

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
      Print(output_, "Found serial port\nConnected to serial port\n");
      return;
  }
}

bool SerialLink::Reopen(const char* portName) {
  if (Connect(portName) != OpenStep::Connected) return false;
  Print(output_, "Creating serial connection\nFound serial port\nConnected to serial port\n");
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
