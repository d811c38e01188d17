// Drives the Win32 serial link on a real port for a test on the Linux side,
// which owns the pty behind the port, reads its settings and judges what
// crosses the line. Every line of SerialLink goes to standard output as the
// program would print it, then the probe's own results.
//
//   serial_probe open COMn        open, print the port's flow control and
//                                 time-outs, then hold it until stdin ends
//   serial_probe echo COMn count  receive count bytes, print them, send them back
//   serial_probe queued COMn      wait for 300 queued bytes, then receive three times
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/console.h"
#include "serial/serial_link.h"
#include "serial/windows/serial_port.h"

namespace {

using stickbridge::Print;

class ProbeConsole : public stickbridge::StandardOutputConsole {
 public:
  void BeginRun() override {}
  void EndRun() override {}
  bool EscPressed() override { return false; }
  bool StopRequested() override { return false; }
  void Sleep(int milliseconds) override { ::Sleep(static_cast<DWORD>(milliseconds)); }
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
  std::string hex = "received:";
  for (std::size_t i = 0; i < received; ++i) {
    char text[4];
    std::snprintf(text, sizeof text, " %02X", bytes[i]);
    hex += text;
  }
  Print(console, "%s\n", hex.c_str());
  link.Send(bytes, received);
  WaitForEndOfInput();
  return 0;
}

int Queued(stickbridge::SerialLink& link, stickbridge::Win32SerialPort& port, stickbridge::Console& console) {
  const DWORD start = GetTickCount();
  while (port.QueuedCount() < 300 && GetTickCount() - start < kPatienceMilliseconds) Sleep(1);
  std::uint8_t buffer[256];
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
  return 2;
}
