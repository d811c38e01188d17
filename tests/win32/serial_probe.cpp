// Drives the Win32 serial link on a real port for a test on the Linux side,
// which owns the pty behind the port, reads its settings and judges what
// crosses the line. Every line of SerialLink goes to standard output as the
// program would print it, then the probe's own results.
//
//   serial_probe open COMn        open, print the port's flow control and
//                                 time-outs, then hold it until stdin ends
//   serial_probe echo COMn count  receive count bytes, print them, send them back
//   serial_probe queued COMn      wait for 300 queued bytes, then receive three times
//   serial_probe wait COMn        wait for bytes on a silent line, print the port's
//                                 time-outs, then wait for the bytes the far side sends
//                                 once "waiting" is printed, and read them
//   serial_probe exchange COMn n  send the start frame, then n times a poll and receive
//                                 its reply as a pass does, and print what came
//   serial_probe gone COMn        once stdin ends (the far side has hung up), make each
//                                 serial call once and print its error, then pass as
//                                 the poll cycle does until the link counts the port lost
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/console.h"
#include "bridge/controller_frames.h"
#include "serial/serial_link.h"
#include "serial/windows/serial_port.h"
#include "tests/support/bytes.h"

namespace {

using stickbridge::Print;

class ProbeConsole : public stickbridge::Console {
 public:
  void Write(const char* text, std::size_t length) override {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
  }
  void WriteError(const char* text, std::size_t length) override {
    std::fflush(stdout);
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
  }
  void BeginRun() override {}
  void EndRun() override {}
  bool EscPressed() override { return false; }
  bool StopRequested() override { return false; }
  void Sleep(int milliseconds) override { ::Sleep(static_cast<DWORD>(milliseconds)); }
  void SleepUntil(std::int64_t microseconds) override {
    const std::int64_t left = microseconds - NowMicroseconds();
    if (left > 0) SleepMicroseconds(static_cast<int>(left));
  }
  // The link's deadlines are in microseconds, and the probes report how long
  // its waits took.
  std::int64_t NowMicroseconds() override {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return counter.QuadPart / frequency.QuadPart * 1000000 +
           counter.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
  }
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

void PrintTimeouts(stickbridge::Console& console) {
  COMMTIMEOUTS timeouts = {};
  if (!GetCommTimeouts(openedHandle, &timeouts)) {
    Print(console, "time-outs: cannot be read\n");
    return;
  }
  Print(console, "time-outs: read interval %lu, read %lu x + %lu, write %lu x + %lu\n", timeouts.ReadIntervalTimeout,
        timeouts.ReadTotalTimeoutMultiplier, timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
        timeouts.WriteTotalTimeoutConstant);
}

void PrintSettings(stickbridge::Console& console) {
  DCB line = {};
  line.DCBlength = sizeof line;
  if (!GetCommState(openedHandle, &line)) {
    Print(console, "settings: cannot be read\n");
    return;
  }
  Print(console, "flow: CTS %u, DSR %u, DSR sensitivity %u, RTS control %u, DTR control %u, XON/XOFF out %u in %u\n",
        line.fOutxCtsFlow, line.fOutxDsrFlow, line.fDsrSensitivity, line.fRtsControl, line.fDtrControl, line.fOutX,
        line.fInX);
  PrintTimeouts(console);
}

// Nothing a probe waits for may take longer than this; the test on the
// other side has its own, longer, bound.
constexpr DWORD kPatienceMilliseconds = 10000;

void WaitForEndOfInput() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
}

// The whole block is waited for in the kernel, as a pass waits for a reply.
int Echo(stickbridge::SerialLink& link, stickbridge::Console& console, std::size_t count) {
  std::uint8_t bytes[1024];
  if (count > sizeof bytes) return 2;
  const std::size_t received = link.Receive(bytes, count, count, kPatienceMilliseconds * 1000, console);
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
    count = link.Receive(buffer, sizeof buffer, stickbridge::ControllerReply::kSize, 0, console);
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
    case stickbridge::SerialPort::CallResult::NotCalled:
      return "not called";
  }
  return "?";
}

// Milliseconds from a moment of the console's clock until now.
double MillisecondsSince(stickbridge::Console& console, std::int64_t began) {
  return static_cast<double>(console.NowMicroseconds() - began) / 1000.0;
}

// The shortest, the median and the longest, as a figure line prints them.
struct Spread {
  double least, median, most;
};
Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// A pass's wait as the port makes it: on a silent line it must run out
// after its time with nothing, and with a byte on its way it must end when
// the byte comes, not when its time is up. The lines starting "figure:" are
// the measured times; everything else is the same from run to run.
int Wait(stickbridge::Win32SerialPort& port, stickbridge::Console& console) {
  constexpr int kSilentWaits = 20;
  std::vector<double> took;
  int found = 0;
  for (int wait = 0; wait < kSilentWaits; ++wait) {
    const std::int64_t began = console.NowMicroseconds();
    if (port.AwaitBytes(10000)) ++found;
    took.push_back(MillisecondsSince(console, began));
  }
  Print(console, "silent waits: %d of %d found bytes, the last %s\n", found, kSilentWaits,
        KindOf(port.LastCallResult()));
  PrintTimeouts(console);
  const Spread silent = SpreadOf(took);
  Print(console, "figure: a wait of 10 ms on a silent line took %.2f ms at least, %.2f at the median, %.2f at most\n",
        silent.least, silent.median, silent.most);

  Print(console, "waiting\n");
  const std::int64_t began = console.NowMicroseconds();
  const bool woke = port.AwaitBytes(static_cast<int>(kPatienceMilliseconds) * 1000);
  const double waited = MillisecondsSince(console, began);
  const std::size_t queued = port.QueuedCount();
  std::uint8_t bytes[16] = {};
  const long read = queued <= sizeof bytes ? port.Read(bytes, queued) : -1;
  const std::string hex = stickbridge::testing::Hex(
      stickbridge::testing::Bytes(bytes, bytes + (read > 0 ? static_cast<std::size_t>(read) : 0)));
  Print(console, "woke %s, queued %u, read %s\n", woke ? "with bytes" : "with nothing", static_cast<unsigned>(queued),
        hex.c_str());
  Print(console, "figure: the wait of up to %lu ms for the far side's bytes took %.2f ms\n", kPatienceMilliseconds,
        waited);
  WaitForEndOfInput();
  return 0;
}

// Passes as the poll cycle makes them, without the joystick: a poll, its
// reply received with the pass's 10 ms, then the rest of the pass slept.
int Exchange(stickbridge::SerialLink& link, stickbridge::Console& console, int passes) {
  using stickbridge::PollFrame;
  link.Send(stickbridge::StartFrame.data(), stickbridge::StartFrame.size());
  std::uint8_t buffer[stickbridge::kReceiveCapacity];
  std::vector<double> took;
  int whole = 0, other = 0, none = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const std::int64_t passBegan = console.NowMicroseconds();
    link.Send(PollFrame.data(), PollFrame.size());
    const std::int64_t sent = console.NowMicroseconds();
    const std::size_t count = link.Receive(buffer, sizeof buffer, stickbridge::ControllerReply::kSize, 10000, console);
    took.push_back(MillisecondsSince(console, sent));
    if (count == 0) {
      ++none;
    } else if (stickbridge::IsWholeReply(buffer, count)) {
      ++whole;
    } else {
      ++other;
    }
    console.SleepUntil(passBegan + 10000);
  }
  Print(console, "exchanges: %d, %s\n", passes, whole + other + none == passes ? "each received once" : "miscounted");
  const Spread receive = SpreadOf(took);
  Print(console,
        "figure: %d whole replies, %d other reads, %d with nothing; a receive took %.2f ms at least, %.2f at the "
        "median, %.2f at most\n",
        whole, other, none, receive.least, receive.median, receive.most);
  WaitForEndOfInput();
  return 0;
}

// What each call of the port says once its line is gone, on which pass the
// link gives the port up, and (on standard error) the cause it keeps.
int Gone(stickbridge::SerialLink& link, stickbridge::Win32SerialPort& port, stickbridge::Console& console) {
  WaitForEndOfInput();
  std::uint8_t byte = 0;
  const bool written = port.Write(&byte, 1) == 1;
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
    link.Receive(buffer, sizeof buffer, stickbridge::ControllerReply::kSize, 10000, console);
  }
  Print(console, "link %s after pass %d\n", link.IsUp() ? "up" : "down", pass);
  PrintCause(console, link.LossCause());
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
  if (std::strcmp(argv[1], "wait") == 0) return Wait(port, console);
  if (std::strcmp(argv[1], "exchange") == 0 && argc == 4) return Exchange(link, console, std::atoi(argv[3]));
  if (std::strcmp(argv[1], "gone") == 0) return Gone(link, port, console);
  return 2;
}
