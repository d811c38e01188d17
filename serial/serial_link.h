#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fine_clock.h"
#include "base/text_output.h"
#include "serial/serial_port.h"

namespace stickbridge {

// The serial line to the controller: up (opened and configured) or not.
// Every set-up step prints a line; the link closes at the end of its
// owner's scope.
//
// A link that is up goes down by itself when its port is lost: when a call
// of each of three exchanges in a row found the device gone, an exchange
// being the sends since the last Receive and that Receive (one pass of the
// poll cycle). An exchange in between with no such failure and a call that
// worked starts the count again; one whose calls all failed for passing
// causes (a full line) leaves it as it is.
// The port is closed at once and without a line, since a dead port still
// held makes the kernel give the device another name when it comes back.
class SerialLink {
 public:
  SerialLink(SerialPort& port, TextOutput& output) : port_(port), output_(output) {}
  ~SerialLink() { Close(); }
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  void Open(const char* portName);
  // Opens the port again after it was lost or could not be opened: silent
  // when it fails, and with the lines of a successful Open when it works.
  bool Reopen(const char* portName);
  bool IsUp() const { return linkUp_; }
  void Send(const std::uint8_t* bytes, std::size_t count);
  // Reads what is already queued, at most capacity bytes; 0 when nothing
  // was queued or the read failed.
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity);
  // How a receive of blocks that may still be arriving waits before it reads.
  enum class BlockWait {
    // When only part of a block is queued, for the rest: at most as long as
    // the missing bytes take on the line plus the hand-over of a USB serial
    // adapter.
    kRestOfBlock,
    // When anything is queued, until the queue has stopped growing for the
    // hand-over: at most as long as a whole block takes on the line plus the
    // hand-over. For a caller whose reads have fallen out of step with the
    // blocks, so that the next read ends where the sender paused.
    kUntilQuiet,
  };
  // The same for blocks of known size: first waits on the clock given, as
  // asked, then reads whatever is queued by then.
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize, FineClock& clock,
                      BlockWait wait);
  void Close();

 private:
  // The steps of an open in order: the one that failed, or Connected.
  enum class OpenStep { Connected, NotFound, OpenFailed, SettingsUnreadable, SettingsRefused };

  OpenStep Connect(const char* portName);
  void PrintConnected();
  void NoteCall();
  void EndExchange();
  std::size_t ReadQueued(std::uint8_t* buffer, std::size_t capacity, std::size_t queued);
  std::size_t AwaitRestOfBlock(std::size_t blockSize, FineClock& clock);
  std::size_t AwaitQuiet(std::size_t blockSize, FineClock& clock);

  SerialPort& port_;
  TextOutput& output_;
  bool linkUp_ = false;
  // What the calls of the current exchange found, and how many exchanges
  // in a row have found the device gone.
  bool exchangeDone_ = false;
  bool exchangeFoundGone_ = false;
  int goneExchanges_ = 0;
};

}  // namespace stickbridge
