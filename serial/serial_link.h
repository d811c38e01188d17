#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fine_clock.h"
#include "base/text_output.h"
#include "serial/serial_port.h"

namespace stickbridge {

// How the blocks that came whole lately arrived, each timed from the start of
// the Receive that waited for it: when its first bytes came, and when it was
// whole. What the line has shown it needs is the longest of the last few, so
// that one quick block does not shorten the wait for the next; fixed room, so
// that the poll cycle allocates nothing.
class ArrivalHistory {
 public:
  void Note(std::int64_t firstMicroseconds, std::int64_t wholeMicroseconds);
  // The looks read the first places: the next block is kept in the first.
  void Forget() { kept_ = next_ = 0; }
  bool Empty() const { return kept_ == 0; }
  // From the start of the wait to the first bytes, and to the whole block.
  std::int64_t LongestFirst() const;
  std::int64_t LongestWhole() const;
  // From a block's first bytes to its last.
  std::int64_t LongestSpread() const;

 private:
  struct Arrival {
    std::int64_t first, whole;
  };
  std::int64_t Longest(std::int64_t (*measure)(const Arrival&)) const;

  static constexpr std::size_t kRoom = 16;
  Arrival arrivals_[kRoom] = {};
  std::size_t kept_ = 0, next_ = 0;
};

// The serial line to the controller: up (opened and configured) or not.
// Every set-up step prints a line; the link closes at the end of its
// owner's scope.
//
// A link that is up goes down by itself when its port is lost: when a call
// of each of three exchanges in a row found the device gone, an exchange
// being the calls since the last Receive that ended one, up to and
// including the next (one pass of the poll cycle). An exchange in between with no such failure and a call that
// worked starts the count again; one whose calls all failed for passing
// causes (a full line) leaves it as it is.
// The port is closed at once and without a line, since a dead port still
// held makes the kernel give the device another name when it comes back;
// LossCause tells the owner why, for the line it prints.
class SerialLink {
 public:
  SerialLink(SerialPort& port, TextOutput& output) : port_(port), output_(output) {}
  ~SerialLink() { Close(); }
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  void Open(const char* portName);
  // Opens the port again after it was lost or could not be opened: silent
  // when it fails but for the port's notice of why, which it gives once,
  // and with the lines of a successful Open when it works.
  bool Reopen(const char* portName);
  bool IsUp() const { return linkUp_; }
  // Sends a block. A block the line took only part of has its rest sent
  // first on the next Send, and no new block is begun before it has all
  // gone, so the far end never sees a block torn and every later one shifted.
  void Send(const std::uint8_t* bytes, std::size_t count);

  // Receives the answer to the block just sent, a block of blockSize bytes,
  // into buffer: waits in the kernel, for at most answerMicroseconds on the
  // clock given, until that many bytes have come, then reads whatever is
  // queued, at most capacity bytes in all. An answer begun but not whole when
  // that time is up is given the line time of its missing bytes and a USB
  // serial adapter's hand-over more; once blocks have come whole on this
  // line, no longer after its first bytes than twice what theirs took to come
  // whole (at least 3 ms more), and when theirs took longer than
  // answerMicroseconds, the first bytes are waited for twice as long as
  // theirs took to come, within the same bounds. With no time for the answer,
  // only what is queued already is read (and the rest of a block begun there
  // waited for). Returns the count read, 0 when nothing came or the reads
  // failed.
  // lastOfExchange ends the exchange for the loss count (see above).
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize,
                      std::int64_t answerMicroseconds, FineClock& clock, bool lastOfExchange = true);
  // Reads and drops what arrives until the line has been quiet for an
  // adapter's hand-over, at most as long as a block takes on the line plus
  // the hand-over; for a caller whose reads fell out of step with the blocks,
  // so that the next block it sends is answered on a clean line. Part of the
  // exchange that follows.
  void DropUntilQuiet(std::uint8_t* buffer, std::size_t capacity, std::size_t blockSize, FineClock& clock);
  void Close();
  // Why the port was lost: the first call that found the device gone after
  // the last call that worked, as every later one fails for the same cause.
  // For the owner to tell once the link has gone down by itself; kept until
  // the port is opened again.
  const SystemError& LossCause() const { return lossCause_; }

 private:
  // The steps of an open in order: the one that failed, or Connected.
  enum class OpenStep { Connected, NotFound, OpenFailed, SettingsUnreadable, SettingsRefused };

  // Sets up the port an open or a reopen has just tried, as its result says.
  OpenStep Connect(SerialPort::OpenResult opened);
  void PrintConnected();
  void NoteCall();
  bool PortGone() const { return port_.LastCallResult() == SerialPort::CallResult::DeviceGone; }
  void EndExchange();
  // Closes the port and forgets what it was to send; silent.
  void TakeDown();
  std::size_t WriteNoted(const std::uint8_t* bytes, std::size_t count);
  std::size_t ReadQueued(std::uint8_t* buffer, std::size_t capacity);
  void AwaitBytesUntil(std::int64_t deadline, FineClock& clock);
  bool SendRestOfBlock();
  std::int64_t FirstBytesMicroseconds(std::int64_t answerMicroseconds, std::size_t blockSize) const;
  std::int64_t RestDeadline(std::int64_t now, std::int64_t firstBytesAt, std::size_t missing) const;

  SerialPort& port_;
  TextOutput& output_;
  bool linkUp_ = false;
  // What the calls of the current exchange found, and how many exchanges
  // in a row have found the device gone.
  bool exchangeDone_ = false;
  bool exchangeFoundGone_ = false;
  int goneExchanges_ = 0;
  // Whether a call has found the device gone since the last that worked,
  // and the cause of the first that did.
  bool goneSinceDone_ = false;
  SystemError lossCause_;
  // The rest of a block the line took only part of, sent before any other.
  std::uint8_t unsent_[64] = {};
  std::size_t unsentCount_ = 0;
  // How this port's answers came; forgotten when it is opened again, as it
  // may then be another controller.
  ArrivalHistory arrivals_;
};

}  // namespace stickbridge
