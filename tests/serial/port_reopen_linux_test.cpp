// Opening and reopening the real termios port by name, against ptys that
// stand in for two USB adapters of one kind in a device folder and a sysfs
// tree of the test's own. An open takes what the name stands for now; a
// reopen of a name that has set up a port takes that device and no other.
#include <gtest/gtest.h>

#include <string>

#include "serial/linux/serial_port.h"
#include "tests/support/pty.h"

namespace stickbridge::testing {
namespace {

constexpr const char* kAdapterIds = "1209:5342";

class LinuxPortReopen : public ::testing::Test {
 protected:
  LinuxPortReopen() {
    sysfs.Plug(controller.SlavePath(), kAdapterIds, "42");
    sysfs.Plug(stranger.SlavePath(), kAdapterIds, "77", "1-2");
    folder.Link("ttyACM0", controller.SlavePath());
  }

  // Opened, and the line set up as a link sets it up.
  static bool SetUp(LinuxSerialPort& port, SerialPort::OpenResult opened) {
    return opened == SerialPort::OpenResult::Opened && port.ReadSettings() && port.ApplyLineSettings();
  }

  // The controller pulled out, and the other adapter plugged in under the
  // name it had.
  void StrangerTakesTheName() {
    folder.Remove("ttyACM0");
    folder.Link("ttyACM0", stranger.SlavePath());
  }

  // Which of the two the port has open: the test holds one descriptor of each.
  std::string Holding() const {
    if (DescriptorsOpenTo(controller.SlavePath()) == 2) return "controller";
    if (DescriptorsOpenTo(stranger.SlavePath()) == 2) return "stranger";
    return "none";
  }

  Pty controller;
  Pty stranger;
  DeviceFolder folder;
  UsbSysfs sysfs;
  LinuxSerialPort port{folder.Path(), sysfs.Path()};
};

TEST_F(LinuxPortReopen, TakesOnlyTheDeviceTheNameSetUpWhereverItComesBack) {
  ASSERT_TRUE(SetUp(port, port.OpenExclusive("COM1")));
  port.ClosePort();
  StrangerTakesTheName();

  EXPECT_EQ(port.ReopenExclusive("COM1"), SerialPort::OpenResult::NotFound);
  EXPECT_EQ(Holding(), "none");

  folder.Link("ttyUSB0", controller.SlavePath());
  EXPECT_TRUE(SetUp(port, port.ReopenExclusive("COM1")));
  EXPECT_EQ(Holding(), "controller");
  EXPECT_EQ(port.AwaitedDevice(), "waiting for the device COM1 was: USB 1209:5342 serial \"42\", interface 1.0");
}

// Only a reopen returns to the device: an open of the same name is one
// afresh, as at the program's start.
TEST_F(LinuxPortReopen, AnOpenTakesWhatTheNameStandsForNow) {
  ASSERT_TRUE(SetUp(port, port.OpenExclusive("COM1")));
  port.ClosePort();
  StrangerTakesTheName();

  EXPECT_TRUE(SetUp(port, port.OpenExclusive("COM1")));
  EXPECT_EQ(Holding(), "stranger");
}

// A name that has set up nothing yet (the port missing at the start, or
// another name) has nothing to return to: its reopen is an open.
TEST_F(LinuxPortReopen, OfANameThatSetUpNothingIsAnOpen) {
  EXPECT_EQ(port.ReopenExclusive("COM1"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(Holding(), "controller");
  EXPECT_EQ(port.AwaitedDevice(), "") << "the port was opened, not set up";
  port.ClosePort();

  ASSERT_TRUE(SetUp(port, port.OpenExclusive(folder.Entry("ttyACM0").c_str())));
  port.ClosePort();
  StrangerTakesTheName();
  EXPECT_TRUE(SetUp(port, port.ReopenExclusive("COM1")));
  EXPECT_EQ(Holding(), "stranger");
}

}  // namespace
}  // namespace stickbridge::testing
