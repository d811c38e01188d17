#pragma once

#include <termios.h>

#include <string>
#include <vector>

#include "base/linux/unique_fd.h"
#include "serial/linux/port_holders.h"
#include "serial/linux/port_identity.h"
#include "serial/serial_port.h"

namespace stickbridge {

// The device families a "COMn" stands for, in the order they are tried:
// the device numbered n-1 of each.
inline constexpr const char* kComFamilies[] = {"ttyACM", "ttyUSB", "ttyS"};

// A serial port through termios. "COMn" is the first of ttyACM{n-1},
// ttyUSB{n-1} and ttyS{n-1} that exists in the device folder, so the usual
// USB controller on ttyACM0 is COM1; a path names its device directly.
//
// Once a name has opened a port, later opens of it are reconnects: a path
// opens that path again, and COMn only the device it first stood for (see
// PortIdentity), whatever COMn stands for by then. A reconnect never takes
// a port that another process has open: it says once which process has the
// device, and once more when it takes the device after that one let go.
class LinuxSerialPort : public SerialPort {
 public:
  explicit LinuxSerialPort(std::string deviceFolder = "/dev", std::string sysRoot = "/sys")
      : deviceFolder_(std::move(deviceFolder)), sysRoot_(std::move(sysRoot)) {}
  ~LinuxSerialPort() override { ClosePort(); }
  LinuxSerialPort(const LinuxSerialPort&) = delete;
  LinuxSerialPort& operator=(const LinuxSerialPort&) = delete;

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
  const SystemError& LastError() const override;
  std::string OpenNotice() const override { return openNotice_; }
  std::string RefusalNotice() const override { return refusalNotice_; }
  std::string AwaitedDevice() const override;

  // The device a port name stands for: a name starting with '/' is the
  // device's path itself. Empty when none exists.
  std::string DevicePath(const char* portName) const;

 private:
  std::string Candidates(const char* portName) const;
  bool Fail(const char* call, int code);
  bool Reconnecting(const char* portName) const;
  bool RefuseOwnTerminal();
  bool RefuseHeldPort();
  void NoteHeld(const std::vector<PortHolder>& holders);
  std::string TakenNotice();
  // Note how a Write, QueuedCount, Read or AwaitBytes went; a failure's
  // kind comes from its errno, and NoteFailure notes the call with it and
  // returns false for the failed call to return.
  void NoteDone() { lastCall_ = CallResult::Done; }
  bool NoteFailure(const char* call, int code);
  bool HungUp() const;

  const std::string deviceFolder_;
  UniqueFd fd_;
  std::string path_;
  const std::string sysRoot_;
  // The settings the port had before it was opened, put back at close.
  termios settings_ = {};
  bool settingsRead_ = false;
  CallResult lastCall_ = CallResult::Done;
  LastFailure failure_;
  // Whether the last failure was of opening the port or setting its line,
  // whose cause has a remedy. The remedy is found when the cause is asked
  // for: telling who holds a busy port means a look through every process,
  // which a silent retry twice a second never shows.
  bool openingFailed_ = false;
  std::string openNotice_;
  std::string refusalNotice_;
  // The device a reconnect last left to other processes, and who they
  // were, as said; empty once the device is taken.
  std::string heldDevice_;
  std::string heldBy_;
  // The name being opened and the device it reached, which becomes the
  // name's identity once the line is set up; the name whose reconnects
  // look for that device only.
  std::string openingName_;
  PortIdentity opened_;
  std::string identifiedName_;
  PortIdentity identity_;
};

}  // namespace stickbridge
