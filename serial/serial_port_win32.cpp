/*
 * Drives one COM port through synchronous Win32 calls that share a single handle, portHandle.
 * After OpenExclusive succeeds, ReadSettings must run before ApplyLineSettings, which builds on
 * the settings it stored; reads, writes and queue checks then use the handle until ClosePort
 * resets it.
 */
#include "serial/serial_port_win32.h"

#include <climits>

namespace stickbridge {

// "COM12" becomes \\.\COM12; without the prefix Windows would look for a file of that name.
std::string Win32DevicePath(const char* portName) { return std::string("\\\\.\\") + portName; }

SerialPort::OpenResult Win32SerialPort::OpenExclusive(const char* portName) {
  // The share mode below is 0, so a handle still held here would block reopening the same port.
  ClosePort();
  portHandle = open_(Win32DevicePath(portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (portHandle != INVALID_HANDLE_VALUE) return OpenResult::Opened;
  return GetLastError() == ERROR_FILE_NOT_FOUND ? OpenResult::NotFound : OpenResult::Failed;
}

bool Win32SerialPort::ReadSettings() {
  settings_ = DCB{};
  settings_.DCBlength = sizeof settings_;
  return GetCommState(portHandle, &settings_) != FALSE;
}

bool Win32SerialPort::ApplyLineSettings() {
  // Changes a copy, so settings_ keeps what was read.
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
  return SetCommState(portHandle, &line) != FALSE;
}

bool Win32SerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  DWORD written = 0;
  return WriteFile(portHandle, bytes, static_cast<DWORD>(count), &written, nullptr) != FALSE;
}

void Win32SerialPort::ClearError() { ClearCommError(portHandle, &commErrors, &commStatus); }

std::size_t Win32SerialPort::QueuedCount() {
  // ClearCommError also fills commStatus, whose cbInQue is the receive queue's length.
  if (!ClearCommError(portHandle, &commErrors, &commStatus)) return 0;
  return commStatus.cbInQue;
}

long Win32SerialPort::Read(std::uint8_t* buffer, std::size_t count) {
  DWORD received = 0;
  // A long has 32 bits on Windows: a count of 3000000000 is cut to 2147483647, so the result
  // cannot turn negative and pass for a failure.
  if (count > LONG_MAX) count = LONG_MAX;
  if (!ReadFile(portHandle, buffer, static_cast<DWORD>(count), &received, nullptr)) return -1;
  return static_cast<long>(received);
}

void Win32SerialPort::ClosePort() {
  if (portHandle == INVALID_HANDLE_VALUE) return;
  CloseHandle(portHandle);
  portHandle = INVALID_HANDLE_VALUE;
}

std::unique_ptr<SerialPort> MakeSystemSerialPort() { return std::make_unique<Win32SerialPort>(); }

}  // namespace stickbridge
