// Other processes that have the controller's port open: named after a
// successful open, and as the remedy when the port is held against us.
#include "serial/linux/port_holders.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "serial/linux/serial_port.h"
#include "serial/serial_link.h"
#include "tests/support/holding_process.h"
#include "tests/support/pty.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

constexpr char kConnected[] = "Creating serial connection\nFound serial port\nConnected to serial port\n";

TEST(PortHolders, AreTheOtherProcessesWithTheSameDeviceOpenWhateverItsPath) {
  Pty pty;
  DeviceFolder folder;
  folder.Link("ttyACM0", pty.SlavePath());
  // This process has the slave open too, and is never its own other holder.
  EXPECT_TRUE(FindOtherHolders(folder.Entry("ttyACM0")).empty());

  const HoldingProcess holder("port-holder", DeviceOpen(pty.SlavePath(), false));
  ASSERT_TRUE(holder.Holding());
  const std::vector<PortHolder> holders = FindOtherHolders(folder.Entry("ttyACM0"));
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(DescribeHolders(holders), holder.Named());
}

// Whoever can open the port chooses their process's name; escape sequences
// in it must not reach the terminal of the user running the bridge.
TEST(PortHolders, ControlCharactersInAHoldersNameAreMasked) {
  Pty pty;
  const HoldingProcess holder("\x1b]0;x\x07\x1b[2J", DeviceOpen(pty.SlavePath(), false));
  ASSERT_TRUE(holder.Holding());
  const std::vector<PortHolder> holders = FindOtherHolders(pty.SlavePath());
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].name, "?]0;x??[2J");
}

// The names of the descriptors of a process whose link text is text.
int DescriptorsWithLinkText(pid_t pid, const std::string& text) {
  int count = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (int fd = 0; fd < 64; ++fd) {
    char link[PATH_MAX];
    const ssize_t length = readlink((folder + "/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (length > 0 && text == std::string(link, static_cast<std::size_t>(length))) ++count;
  }
  return count;
}

// A container has a devpts of its own, whose ptys are numbered from 0 as
// ours are: its /dev/pts/N has our pty's device number and path, and is
// another device all the same. The child takes the pty of our pty's number
// in a new devpts instance mounted over /dev/pts in a mount namespace of
// its own.
TEST(PortHolders, APtyOfTheSameNumberInAnotherDevptsIsAnotherDevice) {
  Pty pty;
  const std::string& path = pty.SlavePath();
  const long number = std::stol(path.substr(path.rfind('/') + 1));
  const HoldingProcess container("container-pty", [&path, number] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
      return false;
    }
    for (long opened = 0; opened <= number; ++opened) {
      const int master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
      if (master < 0 || unlockpt(master) != 0) return false;
    }
    return open(path.c_str(), O_RDWR | O_NOCTTY) >= 0;
  });
  if (!container.Holding()) GTEST_SKIP() << "no mount namespace with a devpts of its own here";
  ASSERT_EQ(DescriptorsWithLinkText(container.Pid(), path), 1) << "the child's pty must look like ours";

  EXPECT_TRUE(FindOtherHolders(path).empty());
  const HoldingProcess holder("port-holder", DeviceOpen(path, false));
  ASSERT_TRUE(holder.Holding());
  EXPECT_EQ(DescribeHolders(FindOtherHolders(path)), holder.Named());
}

TEST(PortHolders, OfAFileThatIsNoDeviceOrIsMissingAreNone) {
  DeviceFolder folder;
  folder.AddFile("plain");
  EXPECT_TRUE(FindOtherHolders(folder.Entry("plain")).empty());
  EXPECT_TRUE(FindOtherHolders(folder.Entry("missing")).empty());
  EXPECT_TRUE(FindOtherHolders("/dev/null", "/nonexistent/proc").empty());
}

// COM1 as the given node of a device folder of our own, on a pty, and the
// link that opens it.
struct LinkToPty {
  explicit LinkToPty(const char* node) { folder.Link(node, pty.SlavePath()); }

  Pty pty;
  DeviceFolder folder;
  LinuxSerialPort port{folder.Path()};
  ScriptedConsole console;
  SerialLink link{port, console};
};

TEST(PortHolders, ASharedPortIsNamedOnStandardErrorAndTheLinkStillComesUp) {
  LinkToPty com1("ttyACM0");
  const HoldingProcess holder("port-holder", DeviceOpen(com1.pty.SlavePath(), false));
  ASSERT_TRUE(holder.Holding());

  com1.link.Open("COM1");
  EXPECT_TRUE(com1.link.IsUp());
  EXPECT_EQ(com1.console.transcript, kConnected);
  EXPECT_EQ(com1.console.errors, "stickbridge: " + com1.folder.Entry("ttyACM0") + " is open in " + holder.Named() +
                                     " too: it may take the controller's replies\n");
}

TEST(PortHolders, APortNobodyElseHasSaysNothing) {
  LinkToPty com1("ttyACM0");

  com1.link.Open("COM1");
  EXPECT_TRUE(com1.link.IsUp());
  EXPECT_EQ(com1.console.errors, "");
}

TEST(PortHolders, AHolderThatLockedThePortIsTheRemedyOfTheRefusal) {
  LinkToPty com1("ttyUSB0");
  const HoldingProcess holder("port-holder", DeviceOpen(com1.pty.SlavePath(), true));
  ASSERT_TRUE(holder.Holding());

  com1.link.Open("COM1");
  EXPECT_FALSE(com1.link.IsUp());
  EXPECT_EQ(com1.console.transcript, "Creating serial connection\nERROR!!!");
  EXPECT_EQ(com1.console.errors, "stickbridge: flock " + com1.folder.Entry("ttyUSB0") +
                                     ": Resource temporarily unavailable\n"
                                     "stickbridge: another program has the port: " +
                                     holder.Named() + "\n");
}

TEST(PortRemedy, NamesTheDevicesGroupAndModemManagerOnlyForModemDevices) {
  DeviceFolder folder;
  EXPECT_EQ(PortOpenRemedy(folder.Entry("ttyUSB0"), EBUSY), "another program has the port");
  EXPECT_EQ(PortOpenRemedy(folder.Entry("ttyACM0"), EBUSY),
            "another program has the port, often ModemManager probing a new ttyACM device");
  EXPECT_EQ(PortOpenRemedy(folder.Entry("ttyACM0"), ENOENT),
            "stickbridge --list-ports lists the serial ports there are");
  EXPECT_EQ(PortOpenRemedy(folder.Entry("ttyACM0"), EIO), "");
  // A node of a group of its own is named by that group.
  folder.AddFile("ttyS0");
  const group* tty = getgrnam("tty");
  if (tty == nullptr) GTEST_SKIP() << "no tty group here";
  ASSERT_EQ(chown(folder.Entry("ttyS0").c_str(), static_cast<uid_t>(-1), tty->gr_gid), 0);
  EXPECT_EQ(
      PortOpenRemedy(folder.Entry("ttyS0"), EACCES),
      "the port is for the group tty: sudo usermod -aG tty \"$USER\", then reboot, or `loginctl terminate-user $USER`");
}

}  // namespace
}  // namespace stickbridge::testing
