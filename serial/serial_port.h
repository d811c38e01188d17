#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text_output.h"

namespace stickbridge {

// The operating system's calls for one serial port, as SerialLink makes them.
// Each platform implements them in a file of its own; tests can stand in a
// port that refuses or fails on demand.
class SerialPort {
 public:
  enum class OpenResult { Opened, NotFound, Failed };
  // How the last call on the line went. A passing failure (a full line, an
  // interrupted call) may mend by itself; a device that is gone
  // (unplugged, hung up) never does, whatever is called on this handle.
  // NotCalled: the port answered from what it held, without asking the
  // system, which says nothing about the device either way.
  enum class CallResult { Done, PassingFailure, DeviceGone, NotCalled };

  virtual ~SerialPort() = default;

  // Opens the port a name stands for, for reading and writing, shared with
  // nobody: "COMn" (serial/port_name.h), or a device path where the platform
  // takes one (PortNamesMayBePaths in serial/port_list.h).
  virtual OpenResult OpenExclusive(const char* portName) = 0;
  // Opens a port again once it was lost or could not be opened, as
  // OpenExclusive does. For a name that has set up a port before, though,
  // where the name can come to stand for another device (COMn on Linux)
  // only the device it set up is taken, and where another program can have
  // the device open too one that came back held is left alone
  // (RefusalNotice).
  virtual OpenResult ReopenExclusive(const char* portName) = 0;
  // Reads the port's current line settings.
  virtual bool ReadSettings() = 0;
  // Applies 115200 baud, 8 data bits, no parity, 1 stop bit on a line that
  // passes every byte value untouched; other settings stay as read.
  virtual bool ApplyLineSettings() = 0;
  // Writes what the line takes of the bytes without waiting for it to
  // drain. Returns how many it took: 0 when the call failed, fewer than
  // count when the line was full or its time-out ran out.
  virtual std::size_t Write(const std::uint8_t* bytes, std::size_t count) = 0;
  // Clears the port's error state after a failed write.
  virtual void ClearError() = 0;
  // Returns the number of received bytes waiting to be read; 0 when none
  // are, and when it cannot be told (the call failed).
  virtual std::size_t QueuedCount() = 0;
  // Reads up to count bytes that are already queued. Returns how many it
  // read (0 for none), or -1 when the read failed.
  virtual long Read(std::uint8_t* buffer, std::size_t count) = 0;
  // Waits in the kernel until received bytes are queued, or at most this
  // long. Returns true when some are, false when the time ran out; a wait
  // that failed may answer either, as LastCallResult tells. Returns at once
  // when some already are, and may return early (a signal); the caller asks
  // the queue either way.
  virtual bool AwaitBytes(int timeoutMicroseconds) = 0;
  // Gives the port back, on Linux with the line settings it had before it
  // was opened; nothing when it is not open. Returns nothing: a port that is
  // gone is closed all the same.
  virtual void ClosePort() = 0;

  // Which of the three kinds the last Write, QueuedCount, Read or AwaitBytes
  // was; the platform alone knows which of its errors mean the device is gone.
  virtual CallResult LastCallResult() const = 0;
  // Why the last call that failed did, of any of the above but ClosePort:
  // the call the platform made, the port and the system's error, with a
  // remedy where one is known for a failed open or line setting. Kept until
  // the next failure, through ClosePort, so that a lost port's cause can be
  // told once it is closed; not set before any failed. A failure of the
  // poll cycle's calls costs no allocation until its cause is asked for.
  virtual const SystemError& LastError() const = 0;
  // What the user should know about the port the last OpenExclusive opened,
  // such as another program that has it open too; empty for nothing.
  virtual std::string OpenNotice() const { return {}; }
  // What the user should know about a port the last ReopenExclusive found
  // but left alone, such as another program that holds it; empty when that
  // has been said already, and for nothing to say.
  virtual std::string RefusalNotice() const { return {}; }
  // Which device a reopen of the port last set up waits for, when its name
  // alone does not say; empty for nothing to add.
  virtual std::string AwaitedDevice() const { return {}; }
};

}  // namespace stickbridge
