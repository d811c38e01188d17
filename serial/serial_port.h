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
  enum class CallResult { Done, PassingFailure, DeviceGone };

  virtual ~SerialPort() = default;

  // Opens the port named "COMn" for reading and writing, shared with nobody.
  virtual OpenResult OpenExclusive(const char* portName) = 0;
  // Reads the port's current line settings.
  virtual bool ReadSettings() = 0;
  // Applies 115200 baud, 8 data bits, no parity, 1 stop bit on a line that
  // passes every byte value untouched; other settings stay as read.
  virtual bool ApplyLineSettings() = 0;
  // Writes what the line takes of the bytes without waiting for it to
  // drain; returns how many it took, 0 when the call failed.
  virtual std::size_t Write(const std::uint8_t* bytes, std::size_t count) = 0;
  // Clears the port's error state after a failed write.
  virtual void ClearError() = 0;
  // The number of received bytes waiting to be read; 0 when it cannot be told.
  virtual std::size_t QueuedCount() = 0;
  // Reads up to count bytes that are already queued; -1 when the read fails.
  virtual long Read(std::uint8_t* buffer, std::size_t count) = 0;
  // Waits in the kernel until received bytes are queued, or at most this
  // long; true when some are. Returns at once when some already are, and
  // may return early (a signal); the caller asks the queue either way.
  virtual bool AwaitBytes(int timeoutMicroseconds) = 0;
  virtual void ClosePort() = 0;

  // Which of the three kinds the last Write, QueuedCount, Read or AwaitBytes
  // was; the platform alone knows which of its errors mean the device is gone.
  virtual CallResult LastCallResult() const = 0;

  // Why the last OpenExclusive, ReadSettings or ApplyLineSettings that
  // failed did.
  virtual const SystemError& LastError() const = 0;
  // What the user should know about the port the last OpenExclusive opened,
  // such as another program that has it open too; empty for nothing.
  virtual std::string OpenNotice() const { return {}; }
  // Which device a reopen of the port last set up waits for, when its name
  // alone does not say; empty for nothing to add.
  virtual std::string AwaitedDevice() const { return {}; }
};

}  // namespace stickbridge
