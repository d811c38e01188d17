// The Win32 serial link as Wine runs it on a real pseudo-terminal: the
// settings it leaves on the line, every byte value both ways, and reads of
// what is queued (on ports above 9, through the device namespace).
// serial_probe.exe opens the port with the program's own
// SerialLink and Win32SerialPort; this side owns the pty and judges.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.h"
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

// Once the pty behind the port hangs up, as a USB serial adapter does when
// it is pulled out, WriteFile and ClearCommError fail with ERROR_NOT_READY
// under Wine, which the port calls the device gone, and the link gives the
// port up on the third pass. A ReadFile (which the bridge never makes once
// the queue query has failed) returns at once with nothing, as the port's
// read time-outs ask.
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
                                "ReadFile 0 0 done\n"
                                "link down after pass 3\n");
}

}  // namespace
}  // namespace stickbridge::wine
