#include "serial/windows/serial_port.h"

#include <climits>
#include <cstring>

#include "base/windows/win32_error.h"
#include "serial/windows/port_list.h"

namespace stickbridge {

namespace {

// A read returns at once with what is queued, as Receive expects. A write
// gives up after a few passes' time, so a controller that stops reading
// cannot hold the poll cycle, ESC included, for ever.
constexpr COMMTIMEOUTS kPassTimeouts = {MAXDWORD, 0, 0, 0, Win32SerialPort::kWriteTimeoutMilliseconds};

}  // namespace

DCB BridgeLineSettings(const DCB& found) {
  DCB line = found;
  line.BaudRate = CBR_115200;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  // Whatever an earlier program left set must not touch the reply's bytes:
  // XON/XOFF would swallow 0x11 and 0x13, null stripping would drop 0x00 and
  // an error character would replace a byte.
  line.fBinary = TRUE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fParity = FALSE;
  line.fNull = FALSE;
  line.fErrorChar = FALSE;
  // Nor may it hold the frames back: the controller drives neither CTS nor
  // DSR. DTR and RTS are raised, as a terminal does, since many USB
  // controllers send nothing until the host has raised DTR.
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDsrSensitivity = FALSE;
  line.fRtsControl = RTS_CONTROL_ENABLE;
  line.fDtrControl = DTR_CONTROL_ENABLE;
  // With abort-on-error left on by an earlier program, one line error
  // (noise, a framing error at plug-in) makes every later read and write
  // fail with ERROR_OPERATION_ABORTED until ClearCommError.
  line.fAbortOnError = FALSE;
  // Flow control is off, but Windows' serial drivers check these all the
  // same: SetCommState fails when XonChar equals XoffChar, and when a limit
  // exceeds the input queue, which is 4096 bytes or more.
  line.XonChar = 0x11;
  line.XoffChar = 0x13;
  line.XonLim = 256;
  line.XoffLim = 256;
  return line;
}

std::string Win32DevicePath(const char* portName) { return std::string("\\\\.\\") + portName; }

SerialPort::OpenResult Win32SerialPort::OpenExclusive(const char* portName) {
  ClosePort();
  devicePath_ = Win32DevicePath(portName);
  portHandle_ = open_(devicePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (portHandle_ != INVALID_HANDLE_VALUE) {
    NoticeSlowAdapter(portName);
    return OpenResult::Opened;
  }
  const DWORD error = GetLastError();
  lastError_ = Win32Error("CreateFileA", devicePath_, error);
  if (error == ERROR_FILE_NOT_FOUND) lastError_.remedy = "stickbridge --list-ports lists the COM ports there are";
  if (error == ERROR_ACCESS_DENIED) lastError_.remedy = "another program has the port open";
  return error == ERROR_FILE_NOT_FOUND ? OpenResult::NotFound : OpenResult::Failed;
}

// Said once, at the first open: a reopen after an unplug finds the same
// adapter with the same setting.
void Win32SerialPort::NoticeSlowAdapter(const char* portName) {
  openNotice_.clear();
  if (adapterChecked_) return;
  adapterChecked_ = true;
  openNotice_ = FtdiLatencyNotice(portName, listDevices_());
}

bool Win32SerialPort::Fail(const char* call) {
  lastError_ = Win32Error(call, devicePath_);
  return false;
}

bool Win32SerialPort::ReadSettings() {
  settings_ = DCB{};
  settings_.DCBlength = sizeof settings_;
  return GetCommState(portHandle_, &settings_) != FALSE || Fail("GetCommState");
}

bool Win32SerialPort::ApplyLineSettings() {
  DCB line = BridgeLineSettings(settings_);
  if (!SetCommState(portHandle_, &line)) return Fail("SetCommState");
  COMMTIMEOUTS timeouts = kPassTimeouts;
  return SetCommTimeouts(portHandle_, &timeouts) != FALSE || Fail("SetCommTimeouts");
}

// The codes Windows' USB serial drivers give on every call once their
// device is removed (several answer ERROR_FILE_NOT_FOUND or
// ERROR_INVALID_HANDLE), and the one Wine gives once the pty behind a COM
// port has hung up (ERROR_NOT_READY). A time-out or a full line is no such
// code. Some also come from a port that is still there (a line error with
// abort-on-error, a driver's passing trouble): those count only when the
// port no longer answers either.
SerialPort::CallResult KindOfFailure(DWORD error, bool portAnswers) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
      return SerialPort::CallResult::DeviceGone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
      return portAnswers ? SerialPort::CallResult::PassingFailure : SerialPort::CallResult::DeviceGone;
    default:
      return SerialPort::CallResult::PassingFailure;
  }
}

bool Win32SerialPort::Note(BOOL succeeded) {
  if (succeeded) {
    lastCall_ = CallResult::Done;
    return true;
  }
  const DWORD error = GetLastError();
  // First clear what a line error left, which would fail the next call as
  // well; then ask the port whether it is still there.
  DWORD modemStatus = 0;
  const bool answers = ClearCommError(portHandle_, &commErrors_, &commStatus_) != FALSE &&
                       GetCommModemStatus(portHandle_, &modemStatus) != FALSE;
  lastCall_ = KindOfFailure(error, answers);
  return false;
}

// A write that timed out may report success or failure; either way the count
// it reports is what went out.
std::size_t Win32SerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  DWORD written = 0;
  Note(WriteFile(portHandle_, bytes, static_cast<DWORD>(count), &written, nullptr));
  return written < count ? written : count;
}

// Only clears; how the write went stays the last call's result.
void Win32SerialPort::ClearError() { ClearCommError(portHandle_, &commErrors_, &commStatus_); }

// A byte the wait took off the line counts as queued until it is read.
std::size_t Win32SerialPort::QueuedCount() {
  if (!Note(ClearCommError(portHandle_, &commErrors_, &commStatus_))) return 0;
  return commStatus_.cbInQue + (heldByte_ ? 1 : 0);
}

long Win32SerialPort::Read(std::uint8_t* buffer, std::size_t count) {
  if (count == 0) return 0;
  long taken = 0;
  if (heldByte_) {
    buffer[0] = *heldByte_;
    heldByte_.reset();
    ++buffer;
    --count;
    taken = 1;
  }
  DWORD received = 0;
  if (count > LONG_MAX - 1) count = LONG_MAX - 1;
  if (count > 0 && !Note(ReadFile(portHandle_, buffer, static_cast<DWORD>(count), &received, nullptr)))
    return taken > 0 ? taken : -1;
  return taken + static_cast<long>(received);
}

// A synchronous handle has no wait of its own for arriving bytes, but a read
// with these time-outs is one: it returns as soon as a byte is queued, or
// when the constant runs out, with nothing. The byte it takes is held for the
// next Read, so that the caller still reads only what it was told is queued.
// Time-outs are set only when the wait's length changes.
bool Win32SerialPort::AwaitBytes(int timeoutMicroseconds) {
  if (heldByte_) return Note(TRUE);
  const DWORD milliseconds = static_cast<DWORD>(timeoutMicroseconds + 999) / 1000;
  if (milliseconds == 0) return QueuedCount() > 0;
  if (milliseconds != readWaitMilliseconds_) {
    COMMTIMEOUTS timeouts = kPassTimeouts;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = milliseconds;
    if (!Note(SetCommTimeouts(portHandle_, &timeouts))) return false;
    readWaitMilliseconds_ = milliseconds;
  }
  std::uint8_t byte = 0;
  DWORD received = 0;
  if (!Note(ReadFile(portHandle_, &byte, 1, &received, nullptr)) || received == 0) return false;
  heldByte_ = byte;
  return true;
}

void Win32SerialPort::ClosePort() {
  heldByte_.reset();
  readWaitMilliseconds_ = 0;
  if (portHandle_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(portHandle_);
  portHandle_ = INVALID_HANDLE_VALUE;
}

}  // namespace stickbridge
