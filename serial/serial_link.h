#pragma once

#include <cstddef>
#include <cstdint>

#include "base/fine_clock.h"
#include "base/text_output.h"
#include "serial/serial_port.h"

namespace stickbridge {

// The serial line to the controller: up (opened and configured) or not.
// Every set-up step prints a line; the link closes at the end of its
// owner's scope.
class SerialLink {
 public:
  SerialLink(SerialPort& port, TextOutput& output) : port_(port), output_(output) {}
  ~SerialLink() { Close(); }
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  void Open(const char* portName);
  bool IsUp() const { return linkUp_; }
  void Send(const std::uint8_t* bytes, std::size_t count);
  // Reads what is already queued, at most capacity bytes; 0 when nothing
  // was queued or the read failed.
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity);
  // The same for a block of known size that may still be arriving: when only
  // part of one is queued, it first waits, on the clock given, for the rest
  // (at most as long as the missing bytes take on the line plus the hand-over
  // of a USB serial adapter), then reads whatever is queued by then.
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize, FineClock& clock);
  void Close();

 private:
  std::size_t ReadQueued(std::uint8_t* buffer, std::size_t capacity, std::size_t queued);
  std::size_t AwaitRestOfBlock(std::size_t blockSize, FineClock& clock);

  SerialPort& port_;
  TextOutput& output_;
  bool linkUp_ = false;
};

}  // namespace stickbridge
