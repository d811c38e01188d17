// The Win32 serial link as Wine runs it on a real pseudo-terminal: the
// settings it leaves on the line, every byte value both ways, and reads of
// what is queued (on ports above 9, through the device namespace).
// serial_probe.exe opens the port with the program's own
// SerialLink and Win32SerialPort; this side owns the pty and judges.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/adapter_model.h"
#include "tests/support/bytes.h"
#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/win32/host/wine_session.h"

namespace stickbridge::wine {
namespace {

constexpr milliseconds kStartup{20000};
constexpr milliseconds kExit{10000};

using testing::kSerialClosed;
const std::string kConnected = testing::kSerialConnected;

// What the probe reads back from the system once the port is open.
const std::string kNoFlowControl =
    "flow: CTS 0, DSR 0, DSR sensitivity 0, RTS control 1, DTR control 1, XON/XOFF out 0 in 0\n"
    "time-outs: read interval 4294967295, read 0 x + 0, write 0 x + 50\n";

std::string Probe() { return Artifact("SERIAL_PROBE_EXE"); }

// A probe's output without its "figure:" lines, the times it measured, which
// differ from run to run; those are printed for the log.
std::string WithoutFigures(const std::string& output) {
  std::istringstream lines(output);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("figure: ", 0) == 0) {
      std::printf("%s\n", line.c_str());
    } else {
      kept += line + "\n";
    }
  }
  return kept;
}

struct FlowControl {
  const char* name;
  bool hardware;
};

class WinePtySerialPortSettings : public ::testing::TestWithParam<FlowControl> {};

// Whatever flow control an earlier program left, none holds the frames back
// now, DTR and RTS are raised, and the time-outs let no read or write wait.
TEST_P(WinePtySerialPortSettings, AreTheControllersLineWithNoFlowControlAndBoundedWaits) {
  PtyComPort port(21);
  termios before = port.Settings();
  // As a port nobody has configured: the kernel's default mode, software
  // flow control on, and some other speed and framing.
  ASSERT_TRUE(before.c_iflag & IXON);
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE | CRTSCTS)) | CS7 | PARENB | CSTOPB;
  if (GetParam().hardware) before.c_cflag |= CRTSCTS;
  before.c_iflag |= IXOFF;
  port.SetSettings(before);

  WineProgram probe(Probe(), {"open", "COM21"}, "", {}, true);
  ASSERT_TRUE(probe.WaitForOutput(kConnected, kStartup)) << probe.Output() << probe.Errors();
  const termios applied = port.Settings();
  EXPECT_EQ(cfgetispeed(&applied), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&applied), static_cast<speed_t>(B115200));
  EXPECT_EQ(applied.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(applied.c_cflag & PARENB);
  EXPECT_FALSE(applied.c_cflag & CSTOPB);
  EXPECT_FALSE(applied.c_iflag & IXON) << "XON/XOFF would swallow 0x11 and 0x13 coming in";
  EXPECT_FALSE(applied.c_iflag & IXOFF);
  EXPECT_FALSE(applied.c_cflag & CRTSCTS) << "RTS/CTS would stop every frame on a controller that drives no CTS";

  probe.CloseInput();
  EXPECT_EQ(probe.Wait(kExit), 0) << probe.Errors();
  EXPECT_EQ(probe.Output(), kConnected + kNoFlowControl + kSerialClosed);
}

INSTANTIATE_TEST_SUITE_P(FlowControl, WinePtySerialPortSettings,
                         ::testing::Values(FlowControl{"None", false}, FlowControl{"Hardware", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WinePtySerialPort, CarriesEveryByteValueBothWaysOnALineLeftInItsDefaultMode) {
  PtyComPort port(22);
  WineProgram probe(Probe(), {"echo", "COM22", "256"}, "", {}, true);
  ASSERT_TRUE(probe.WaitForOutput(kConnected, kStartup)) << probe.Output() << probe.Errors();

  const Bytes everyValue = testing::EveryByteValue(256);
  ASSERT_TRUE(port.Write(everyValue));
  ASSERT_TRUE(probe.WaitForOutput("received:", kExit)) << probe.Output();
  EXPECT_EQ(port.Read(256, kExit), everyValue);

  probe.CloseInput();
  EXPECT_EQ(probe.Wait(kExit), 0) << probe.Errors();
  EXPECT_EQ(probe.Output(), kConnected + "received: " + testing::Hex(everyValue) + "\n" + kSerialClosed);
}

// The probe receives with the poll cycle's capacity, as the bridge does.
TEST(WinePtySerialPort, ReceiveReadsWhatIsQueuedUpToTheBuffersCapacity) {
  PtyComPort port(23);
  WineProgram probe(Probe(), {"queued", "COM23"}, "");
  ASSERT_TRUE(probe.WaitForOutput(kConnected, kStartup)) << probe.Output() << probe.Errors();
  const Bytes bytes = testing::EveryByteValue(300);
  ASSERT_TRUE(port.Write(bytes));
  EXPECT_EQ(probe.Wait(kExit), 0) << probe.Errors();
  const std::string counts =
      std::to_string(testing::kReadCapacity) + " " + std::to_string(bytes.size() - testing::kReadCapacity) + " 0";
  EXPECT_EQ(probe.Output(), kConnected + "receive counts: " + counts + ", in order\n" + kSerialClosed);
}

// A pass's wait for its reply is an overlapped read of one byte (interval
// and multiplier at their "return at once" maximum) that the port's own
// timer cancels at the pass's deadline: the driver's total time-out is only
// a backstop of a minute, so no wait ends on the driver's clock. On a silent
// line it runs out after its time with nothing, and with bytes on their way
// it ends when they come; the byte it took is queued first for the read.
TEST(WinePtySerialPort, AWaitRunsOutOnASilentLineAndEndsWhenBytesCome) {
  PtyComPort port(25);
  WineProgram probe(Probe(), {"wait", "COM25"}, "", {}, true);
  ASSERT_TRUE(probe.WaitForOutput("waiting\n", kStartup)) << probe.Output() << probe.Errors();
  // Long after the wait has begun, far short of its time-out.
  std::this_thread::sleep_for(milliseconds(100));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(port.Write({0x55, 0x00, 0xAA}));
  ASSERT_TRUE(probe.WaitForOutput("woke", kExit)) << probe.Output() << probe.Errors();
  const std::chrono::duration<double, std::milli> seen = std::chrono::steady_clock::now() - sent;
  probe.CloseInput();
  EXPECT_EQ(probe.Wait(kExit), 0) << probe.Errors();
  std::printf("figure: the probe's output said it woke %.2f ms after the bytes were written\n", seen.count());
  EXPECT_EQ(WithoutFigures(probe.Output()),
            kConnected +
                "silent waits: 0 of 20 found bytes, the last done\n"
                "time-outs: read interval 4294967295, read 4294967295 x + 60000, write 0 x + 50\n"
                "waiting\n"
                "woke with bytes, queued 3, read 55 00 AA\n" +
                kSerialClosed);
}

struct AnsweringController {
  const char* name;
  testing::AdapterModel::Timing timing;
};

class WinePtySerialPortExchange : public ::testing::TestWithParam<AnsweringController> {};

// Passes as the poll cycle makes them, against a controller that answers
// within the pass: each poll's reply is received in its own pass, the wait
// ending when the reply is whole (the figures say how soon), not when the
// pass's time is up.
TEST_P(WinePtySerialPortExchange, ReceivesEachReplyInThePassThatPolledForIt) {
  constexpr int kPasses = 50;
  testing::ControllerSim controller;
  const PtyAsComPort port(26, controller.SlavePath());
  controller.AnswerEveryPollWith(testing::ControllerSim::Send(testing::ControllerSim::Reply(1, 2, 3, 4, 0)));
  controller.StartAdapter(GetParam().timing);
  WineProgram probe(Probe(), {"exchange", "COM26", std::to_string(kPasses)}, "", {}, true);
  ASSERT_TRUE(probe.WaitForOutput("exchanges:", kStartup)) << probe.Output() << probe.Errors();
  probe.CloseInput();
  EXPECT_EQ(probe.Wait(kExit), 0) << probe.Errors();
  controller.StopBackground();
  std::printf("%s:\n", GetParam().name);
  EXPECT_EQ(WithoutFigures(probe.Output()),
            kConnected + "exchanges: " + std::to_string(kPasses) + ", each received once\n" + kSerialClosed);
  EXPECT_EQ(controller.StartFrames(), 1u);
  EXPECT_EQ(controller.PollFrames(), static_cast<std::size_t>(kPasses));
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, WinePtySerialPortExchange,
    ::testing::Values(
        AnsweringController{"NativeAfter3ms", testing::AdapterModel::Native(std::chrono::milliseconds(3))},
        // Poll and reply at the line's pace take about 10.05 ms:
        // the reply's tail comes after the pass's 10 ms.
        AnsweringController{"LineAfter500us", testing::AdapterModel::Line(std::chrono::microseconds(500))}),
    [](const auto& info) { return std::string(info.param.name); });

// Wine's words for ERROR_NOT_READY (21), which every call on a COM port
// gives once the pty behind it has hung up.
const std::string kNotReady = "Not ready.";

// Once the pty behind the port hangs up, as a USB serial adapter does when
// it is pulled out, WriteFile, ClearCommError and an overlapped ReadFile
// fail with ERROR_NOT_READY under Wine, which the port calls the device
// gone, and the link gives the port up on the third pass.
TEST(WinePtySerialPort, CallsAHungUpLineGoneAndTheLinkGivesThePortUpOnTheThirdPass) {
  testing::Pty pty;
  const PtyAsComPort comPort(24, pty.SlavePath());
  WineProgram probe(Probe(), {"gone", "COM24"}, "", {}, true);
  ASSERT_TRUE(probe.WaitForOutput(kConnected, kStartup)) << probe.Output() << probe.Errors();

  pty.CloseMaster();
  probe.CloseInput();

  EXPECT_EQ(probe.Wait(kExit), 0) << probe.Errors();
  EXPECT_EQ(probe.Output(), kConnected +
                                "WriteFile failed 21 gone\n"
                                "ClearCommError 21 gone\n"
                                "ReadFile -1 21 gone\n"
                                "link down after pass 3\n");
  // No call of the first pass works, so the cause the link keeps is that
  // pass's WriteFile.
  EXPECT_EQ(WithoutCarriageReturns(probe.Errors()), "stickbridge: WriteFile \\\\.\\COM24: " + kNotReady + "\n");
}

}  // namespace
}  // namespace stickbridge::wine
