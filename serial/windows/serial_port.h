#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/windows/unique_handle.h"
#include "base/windows/windows_api.h"
#include "serial/serial_port.h"
#include "serial/windows/port_list.h"

namespace stickbridge {

// The name CreateFileA is given for a port: the device namespace form, the
// only one through which Windows reaches COM10 and above.
std::string Win32DevicePath(const char* portName);

// The line settings the bridge applies, from those the port had: 115200 8N1,
// every byte value passed untouched, nothing held back by flow control, and
// nothing an earlier program left that could fail the settings or the calls.
DCB BridgeLineSettings(const DCB& found);

// How a failed read or write with this error code counts, given whether the
// port still answered ClearCommError and GetCommModemStatus after it.
SerialPort::CallResult KindOfFailure(DWORD error, bool portAnswers);

// A serial port through the Win32 communications calls, synchronous, with
// time-outs: a read takes only what is queued, a wait for arriving bytes is
// a read of one byte with a total time-out, and a write that cannot go out
// within kWriteTimeoutMilliseconds returns with what it got out.
class Win32SerialPort : public SerialPort {
 public:
  static constexpr DWORD kWriteTimeoutMilliseconds = 50;

  // CreateFileA's signature; tests stand in their own to see the name or to
  // make the open fail in ways a real port cannot be made to.
  using OpenFunction = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

  // The ports class's devices, for what the port's own device tells on
  // opening; tests stand in a table of their own.
  using DeviceListFunction = std::vector<Win32PortDevice> (*)();

  explicit Win32SerialPort(OpenFunction open = ::CreateFileA, DeviceListFunction listDevices = PresentPortDevices)
      : open_(open), listDevices_(listDevices) {}
  ~Win32SerialPort() override { ClosePort(); }
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  OpenResult OpenExclusive(const char* portName) override;
  // Windows keeps a COM name for the device it gave it to, and opens a
  // port for one program at a time: a reopen is an open.
  OpenResult ReopenExclusive(const char* portName) override { return OpenExclusive(portName); }
  bool ReadSettings() override;
  bool ApplyLineSettings() override;
  std::size_t Write(const std::uint8_t* bytes, std::size_t count) override;
  void ClearError() override;
  std::size_t QueuedCount() override;
  long Read(std::uint8_t* buffer, std::size_t count) override;
  bool AwaitBytes(int timeoutMicroseconds) override;
  void ClosePort() override;
  CallResult LastCallResult() const override { return lastCall_; }
  SystemError LastCallError() const override;
  const SystemError& LastError() const override { return lastError_; }
  // An FTDI adapter's latency timer that holds every reply back.
  std::string OpenNotice() const override { return openNotice_; }

 private:
  void NoticeSlowAdapter(const char* portName);
  bool Fail(const char* call);
  // Notes how a call of a Write, QueuedCount, Read or AwaitBytes went: its
  // result, and on failure the call with GetLastError's code and its kind.
  // Returns the result.
  bool Note(const char* call, BOOL succeeded);

  const OpenFunction open_;
  const DeviceListFunction listDevices_;
  bool adapterChecked_ = false;
  std::string openNotice_;
  UniqueHandle portHandle_;
  COMSTAT commStatus_ = {};
  DWORD commErrors_ = 0;
  DCB settings_ = {};
  // The byte a wait for arriving bytes took off the line, until it is read.
  std::optional<std::uint8_t> heldByte_;
  // The read time-out constant the port has now; 0 for reads that never wait.
  DWORD readWaitMilliseconds_ = 0;
  std::string devicePath_;
  CallResult lastCall_ = CallResult::Done;
  // The last failed call of the poll cycle and its code, made into a cause
  // only when asked, so that a failing call costs no allocation.
  const char* failedCall_ = nullptr;
  DWORD failedCode_ = 0;
  SystemError lastError_;
};

}  // namespace stickbridge
