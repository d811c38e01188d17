#pragma once

#include <termios.h>

#include <string>

#include "base/linux/unique_fd.h"
#include "serial/serial_port.h"

namespace stickbridge {

// A serial port through termios. "COMn" is the first of ttyACM{n-1},
// ttyUSB{n-1} and ttyS{n-1} that exists in the device folder, so the usual
// USB controller on ttyACM0 is COM1; a path names its device directly.
class PosixSerialPort : public SerialPort {
 public:
  explicit PosixSerialPort(std::string deviceFolder = "/dev") : deviceFolder_(std::move(deviceFolder)) {}
  ~PosixSerialPort() override { ClosePort(); }
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  OpenResult OpenExclusive(const char* portName) override;
  bool ReadSettings() override;
  bool ApplyLineSettings() override;
  std::size_t Write(const std::uint8_t* bytes, std::size_t count) override;
  void ClearError() override;
  std::size_t QueuedCount() override;
  long Read(std::uint8_t* buffer, std::size_t count) override;
  bool AwaitBytes(int timeoutMicroseconds) override;
  void ClosePort() override;
  CallResult LastCallResult() const override { return lastCall_; }
  const SystemError& LastError() const override { return lastError_; }
  std::string OpenNotice() const override { return openNotice_; }

  // The device a port name stands for: a name starting with '/' is the
  // device's path itself. Empty when none exists.
  std::string DevicePath(const char* portName) const;

 private:
  std::string Candidates(const char* portName) const;
  bool Fail(const char* call, int code);
  // Note how a Write, QueuedCount or Read went; a failure's kind comes from
  // its errno, and NoteFailure returns false for the failed call to return.
  void NoteDone() { lastCall_ = CallResult::Done; }
  bool NoteFailure(int code);
  bool HungUp() const;

  const std::string deviceFolder_;
  UniqueFd fd_;
  std::string path_;
  termios settings_ = {};
  CallResult lastCall_ = CallResult::Done;
  SystemError lastError_;
  std::string openNotice_;
  // Once a COMn name has opened a USB device, later opens of the name (the
  // tries after the device was lost) look for USB devices only.
  bool openedUsbFamily_ = false;
};

}  // namespace stickbridge
