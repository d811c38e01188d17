#include "serial/windows/serial_port.h"

#include <climits>

#include "base/windows/win32_error.h"

namespace stickbridge {

std::string Win32DevicePath(const char* portName) { return std::string("\\\\.\\") + portName; }

SerialPort::OpenResult Win32SerialPort::OpenExclusive(const char* portName) {
  ClosePort();
  devicePath_ = Win32DevicePath(portName);
  portHandle_ = open_(devicePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (portHandle_ != INVALID_HANDLE_VALUE) return OpenResult::Opened;
  const DWORD error = GetLastError();
  lastError_ = Win32Error("CreateFileA", devicePath_, error);
  if (error == ERROR_FILE_NOT_FOUND) lastError_.remedy = "stickbridge --list-ports lists the COM ports there are";
  if (error == ERROR_ACCESS_DENIED) lastError_.remedy = "another program has the port open";
  return error == ERROR_FILE_NOT_FOUND ? OpenResult::NotFound : OpenResult::Failed;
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
  DCB line = settings_;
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
  return SetCommState(portHandle_, &line) != FALSE || Fail("SetCommState");
}

bool Win32SerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  DWORD written = 0;
  return WriteFile(portHandle_, bytes, static_cast<DWORD>(count), &written, nullptr) != FALSE;
}

void Win32SerialPort::ClearError() { ClearCommError(portHandle_, &commErrors_, &commStatus_); }

std::size_t Win32SerialPort::QueuedCount() {
  if (!ClearCommError(portHandle_, &commErrors_, &commStatus_)) return 0;
  return commStatus_.cbInQue;
}

long Win32SerialPort::Read(std::uint8_t* buffer, std::size_t count) {
  DWORD received = 0;
  if (count > LONG_MAX) count = LONG_MAX;
  if (!ReadFile(portHandle_, buffer, static_cast<DWORD>(count), &received, nullptr)) return -1;
  return static_cast<long>(received);
}

void Win32SerialPort::ClosePort() {
  if (portHandle_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(portHandle_);
  portHandle_ = INVALID_HANDLE_VALUE;
}

}  // namespace stickbridge
