// Drives the Win32 serial link on a real port for a test on the Linux side,
// which owns the pty behind the port, reads its settings and judges what
// crosses the line. Every line of SerialLink goes to standard output as the
// program would print it, then the probe's own results.
//
//   serial_probe open COMn        open, print the port's flow control and
//                                 time-outs, then hold it until stdin ends
//   serial_probe echo COMn count  receive count bytes, print them, send them back
//   serial_probe queued COMn      wait for 300 queued bytes, then receive three times
//   serial_probe gone COMn        once stdin ends (the far side has hung up), make each
//                                 serial call once and print its error, then pass as
//                                 the poll cycle does until the link counts the port lost
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/console.h"
#include "serial/serial_link.h"
#include "serial/windows/serial_port.h"
#include "tests/support/bytes.h"

namespace {

using stickbridge::Print;

class ProbeConsole : public stickbridge::StandardOutputConsole {
 public:
  void BeginRun() override {}
  void EndRun() override {}
  bool EscPressed() override { return false; }
  bool StopRequested() override { return false; }
  void Sleep(int milliseconds) override { ::Sleep(static_cast<DWORD>(milliseconds)); }
  // The probes never wait for a block, so a coarse clock does.
  std::int64_t NowMicroseconds() override { return static_cast<std::int64_t>(GetTickCount64()) * 1000; }
  void SleepMicroseconds(int microseconds) override { ::Sleep(static_cast<DWORD>((microseconds + 999) / 1000)); }
  void Pause() override {}
};

// The handle the port opened, seen through its open seam, so the probe can
// ask the system what the port was left with.
HANDLE openedHandle = INVALID_HANDLE_VALUE;

HANDLE WINAPI OpenAndKeep(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD attributes, HANDLE templateFile) {
  openedHandle = CreateFileA(path, access, share, security, disposition, attributes, templateFile);
  return openedHandle;
}

void PrintSettings(stickbridge::Console& console) {
  DCB line = {};
  line.DCBlength = sizeof line;
  COMMTIMEOUTS timeouts = {};
  if (!GetCommState(openedHandle, &line) || !GetCommTimeouts(openedHandle, &timeouts)) {
    Print(console, "settings: cannot be read\n");
    return;
  }
  Print(console,
        "flow: CTS %u, DSR %u, DSR sensitivity %u, RTS control %u, DTR control %u, XON/XOFF out %u in %u\n"
        "time-outs: read interval %lu, read %lu x + %lu, write %lu x + %lu\n",
        line.fOutxCtsFlow, line.fOutxDsrFlow, line.fDsrSensitivity, line.fRtsControl, line.fDtrControl, line.fOutX,
        line.fInX, timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier, timeouts.ReadTotalTimeoutConstant,
        timeouts.WriteTotalTimeoutMultiplier, timeouts.WriteTotalTimeoutConstant);
}

// Nothing a probe waits for may take longer than this; the test on the
// other side has its own, longer, bound.
constexpr DWORD kPatienceMilliseconds = 10000;

void WaitForEndOfInput() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
}

int Echo(stickbridge::SerialLink& link, stickbridge::Console& console, std::size_t count) {
  std::uint8_t bytes[1024];
  if (count > sizeof bytes) return 2;
  std::size_t received = 0;
  const DWORD start = GetTickCount();
  while (received < count && GetTickCount() - start < kPatienceMilliseconds) {
    received += link.Receive(bytes + received, count - received);
    Sleep(1);
  }
  const std::string hex = stickbridge::testing::Hex(stickbridge::testing::Bytes(bytes, bytes + received));
  Print(console, "received:%s%s\n", received == 0 ? "" : " ", hex.c_str());
  link.Send(bytes, received);
  WaitForEndOfInput();
  return 0;
}

int Queued(stickbridge::SerialLink& link, stickbridge::Win32SerialPort& port, stickbridge::Console& console) {
  const DWORD start = GetTickCount();
  while (port.QueuedCount() < 300 && GetTickCount() - start < kPatienceMilliseconds) Sleep(1);
  std::uint8_t buffer[stickbridge::testing::kReadCapacity];
  std::size_t counts[3];
  bool inOrder = true;
  std::size_t expected = 0;
  for (std::size_t& count : counts) {
    count = link.Receive(buffer, sizeof buffer);
    for (std::size_t i = 0; i < count; ++i) inOrder &= buffer[i] == static_cast<std::uint8_t>(expected++);
  }
  Print(console, "receive counts: %u %u %u, %s\n", static_cast<unsigned>(counts[0]), static_cast<unsigned>(counts[1]),
        static_cast<unsigned>(counts[2]), inOrder ? "in order" : "out of order");
  return 0;
}

const char* KindOf(stickbridge::SerialPort::CallResult result) {
  switch (result) {
    case stickbridge::SerialPort::CallResult::Done:
      return "done";
    case stickbridge::SerialPort::CallResult::PassingFailure:
      return "passing";
    case stickbridge::SerialPort::CallResult::DeviceGone:
      return "gone";
  }
  return "?";
}

// What each call of the port says once its line is gone, and on which pass
// the link gives the port up.
int Gone(stickbridge::SerialLink& link, stickbridge::Win32SerialPort& port, stickbridge::Console& console) {
  WaitForEndOfInput();
  std::uint8_t byte = 0;
  const bool written = port.Write(&byte, 1);
  Print(console, "WriteFile %s %lu %s\n", written ? "worked" : "failed", GetLastError(), KindOf(port.LastCallResult()));
  port.QueuedCount();
  Print(console, "ClearCommError %lu %s\n", GetLastError(), KindOf(port.LastCallResult()));
  // The bridge never reads when the queue query has failed; a read asked
  // for anyway is made on a thread of its own, as it may never return.
  struct Reading {
    stickbridge::Win32SerialPort& port;
    std::uint8_t byte;
    long result;
    DWORD error;
  } reading = {port, 0, 0, 0};
  const HANDLE reader = CreateThread(
      nullptr, 0,
      [](LPVOID context) -> DWORD {
        auto& reading = *static_cast<Reading*>(context);
        reading.result = reading.port.Read(&reading.byte, 1);
        reading.error = GetLastError();
        return 0;
      },
      &reading, 0, nullptr);
  if (WaitForSingleObject(reader, 2000) == WAIT_OBJECT_0) {
    Print(console, "ReadFile %ld %lu %s\n", reading.result, reading.error, KindOf(port.LastCallResult()));
  } else {
    Print(console, "ReadFile has not returned after 2000 ms\n");
  }
  std::uint8_t buffer[256] = {};
  int pass = 0;
  while (link.IsUp() && pass < 10) {
    ++pass;
    link.Send(buffer, 34);
    link.Receive(buffer, sizeof buffer);
  }
  Print(console, "link %s after pass %d\n", link.IsUp() ? "up" : "down", pass);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ProbeConsole console;
  stickbridge::Win32SerialPort port(OpenAndKeep);
  stickbridge::SerialLink link(port, console);
  link.Open(argv[2]);
  if (!link.IsUp()) return 1;
  if (std::strcmp(argv[1], "open") == 0) {
    PrintSettings(console);
    WaitForEndOfInput();
    return 0;
  }
  if (std::strcmp(argv[1], "echo") == 0 && argc == 4) {
    return Echo(link, console, static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (std::strcmp(argv[1], "queued") == 0) return Queued(link, port, console);
  if (std::strcmp(argv[1], "gone") == 0) return Gone(link, port, console);
  return 2;
}
