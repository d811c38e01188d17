#pragma once

#include <termios.h>

#include <string>
#include <vector>

#include "base/linux/unique_fd.h"
#include "serial/linux/port_finder.h"
#include "serial/linux/port_holders.h"
#include "serial/serial_port.h"

namespace stickbridge {

// A serial port through termios, on the device a PortFinder finds for its
// name.
//
// A reopen of a name that has set up a port takes the device the name set
// up (see PortFinder), and never while another process has it open: it
// says once which process has the device, and once more when it takes the
// device after that one let go. An open is always one afresh.
class LinuxSerialPort : public SerialPort {
 public:
  explicit LinuxSerialPort(std::string deviceFolder = "/dev", std::string sysRoot = "/sys")
      : finder_({std::move(deviceFolder), std::move(sysRoot)}) {}
  ~LinuxSerialPort() override { ClosePort(); }
  LinuxSerialPort(const LinuxSerialPort&) = delete;
  LinuxSerialPort& operator=(const LinuxSerialPort&) = delete;

  OpenResult OpenExclusive(const char* portName) override { return Open(portName, false); }
  OpenResult ReopenExclusive(const char* portName) override { return Open(portName, finder_.Knows(portName)); }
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
  std::string AwaitedDevice() const override { return finder_.AwaitedDevice(); }

 private:
  // Opens the device the name stands for; returning, the one it set up.
  OpenResult Open(const char* portName, bool returning);
  OpenResult TakeDevice();
  bool Fail(const char* call, int code);
  void NoteSetUp();
  bool RefuseOwnTerminal();
  bool RefuseHeldPort();
  // Notes who holds the device a return left alone, for RefusalNotice.
  void NoteHeld(const std::vector<PortHolder>& holders);
  // Note how a Write, QueuedCount, Read or AwaitBytes went; a failure's
  // kind comes from its errno, and NoteFailure notes the call with it and
  // returns false for the failed call to return.
  void NoteDone() { lastCall_ = CallResult::Done; }
  bool NoteFailure(const char* call, int code);
  bool HungUp() const;

  PortFinder finder_;
  UniqueFd fd_;
  std::string path_;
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
  HeldDeviceNotices heldNotices_;
  // The name being opened, and whether it returns to the device it set up;
  // one that does not sets its device up with the finder once the line is.
  std::string openingName_;
  bool returning_ = false;
};

}  // namespace stickbridge
