#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/windows/unique_handle.h"
#include "base/windows/windows_api.h"
#include "serial/serial_port.h"
#include "serial/windows/overlapped_request.h"
#include "serial/windows/port_list.h"
#include "serial/windows/serial_calls.h"

namespace stickbridge {

// The name CreateFileA is given for a port: the device namespace form, the
// only one through which Windows reaches COM10 and above.
std::string Win32DevicePath(const char* portName);

// The line settings the bridge applies, from those the port had: 115200 8N1,
// every byte value passed untouched, nothing held back by flow control, and
// nothing an earlier program left that could fail the settings or the calls.
DCB BridgeLineSettings(const DCB& found);

// How a failed read or write with this error code counts, given whether the
// port still answered ClearCommError or GetCommModemStatus after it.
SerialPort::CallResult KindOfFailure(DWORD error, bool portAnswers);

// A serial port through the Win32 communications calls, every call of the
// poll cycle overlapped and bounded in time (OverlappedRequest): a read
// takes only what is queued, a wait for arriving bytes is a read of one
// byte that the port's own timer ends at the program's deadline, and a
// write that cannot go out within kWriteTimeoutMilliseconds returns with
// what it got out. A request the driver never gives back, or a port whose
// COM name the system no longer knows, makes the device count as gone.
class Win32SerialPort : public SerialPort {
 public:
  static constexpr DWORD kWriteTimeoutMilliseconds = 50;
  // Waits in a row that found nothing before the port asks the system
  // whether its COM name is still there: half a second of passes.
  static constexpr int kSilentWaitsBeforeNameCheck = 50;

  // CreateFileA's signature; tests stand in their own to see the name or to
  // make the open fail in ways a real port cannot be made to.
  using OpenFunction = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

  // The ports class's devices, for what the port's own device tells on
  // opening; tests stand in a table of their own.
  using DeviceListFunction = std::vector<Win32PortDevice> (*)();

  explicit Win32SerialPort(const Win32SerialCalls& calls = Win32SerialCalls::System(),
                           DeviceListFunction listDevices = PresentPortDevices)
      : calls_(calls), listDevices_(listDevices), request_(calls_) {}
  explicit Win32SerialPort(OpenFunction open, DeviceListFunction listDevices = PresentPortDevices)
      : Win32SerialPort(WithOpen(open), listDevices) {}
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
  const SystemError& LastError() const override;
  // An FTDI adapter's latency timer that holds every reply back.
  std::string OpenNotice() const override { return openNotice_; }

  // Whether the port's waits end on a high-resolution timer.
  bool WaitsOnAFineTimer() const { return request_.FineTimer(); }

 private:
  static Win32SerialCalls WithOpen(OpenFunction open);

  void NoticeSlowAdapter(const char* portName);
  void NoteName(const char* portName);
  bool NameGone();
  bool Fail(const char* call);
  // Notes how a call of a Write, QueuedCount, Read or AwaitBytes went: its
  // result, and on failure the call with its code and its kind. Returns
  // whether it worked.
  bool Note(const char* call, const OverlappedRequest::Result& result);
  void NoteGone(const char* call, DWORD code);
  bool ReportGone();
  bool PortAnswers();
  OverlappedRequest::Result Control(DWORD code, const void* in, DWORD inSize, DWORD outSize);
  OverlappedRequest::Result QueryStatus();
  bool SetWaitTimeouts();
  OverlappedRequest::Result ReadNow(std::size_t count);
  void DrainIntoHeld();
  std::size_t TakeHeld(std::uint8_t* buffer, std::size_t count);
  void NoteSilentWait();

  const Win32SerialCalls calls_;
  const DeviceListFunction listDevices_;
  OverlappedRequest request_;
  bool adapterChecked_ = false;
  std::string openNotice_;
  UniqueHandle portHandle_;
  DWORD queuedBytes_ = 0;
  DCB settings_ = {};
  // Bytes taken off the line before they were asked for (by a wait for
  // arriving bytes, or a read that drained a port that does not tell its
  // queue), served first to the next Read.
  std::uint8_t held_[OverlappedRequest::kCapacity] = {};
  std::size_t heldStart_ = 0;
  std::size_t heldCount_ = 0;
  // Whether the wait's read time-outs are set on the port.
  bool waitTimeoutsSet_ = false;
  // The COM name as the system's names of devices hold it, and whether they
  // held it when the port was opened: Wine's do not hold a link made for a
  // pty, which must never count as a device that went.
  std::wstring dosName_;
  bool namedAtOpen_ = false;
  int silentWaits_ = 0;
  // Once a request was abandoned or the COM name went, no call is made on
  // the handle again: every one reports the device gone.
  bool gone_ = false;
  std::string devicePath_;
  CallResult lastCall_ = CallResult::Done;
  LastFailure failure_;
};

}  // namespace stickbridge
