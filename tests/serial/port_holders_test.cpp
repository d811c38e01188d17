// Other processes that have the controller's port open: named after a
// successful open, and as the remedy when the port is held against us.
#include "serial/linux/port_holders.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "serial/linux/serial_port.h"
#include "serial/serial_link.h"
#include "tests/support/pty.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

constexpr char kConnected[] = "Creating serial connection\nFound serial port\nConnected to serial port\n";

// A child process named "port-holder" that has the device open (and locked,
// when asked) until it is destroyed.
class HoldingProcess {
 public:
  HoldingProcess(const std::string& device, bool locked) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      prctl(PR_SET_NAME, "port-holder");
      const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      const bool holding = fd >= 0 && (!locked || flock(fd, LOCK_EX | LOCK_NB) == 0);
      const char answer = holding ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      char end;
      while (read(release[0], &end, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char answer = 'n';
    holding_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~HoldingProcess() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  bool Holding() const { return holding_; }
  std::string Named() const { return "process " + std::to_string(pid_) + " (port-holder)"; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

TEST(PortHolders, AreTheOtherProcessesWithTheSameDeviceOpenWhateverItsPath) {
  Pty pty;
  DeviceFolder folder;
  folder.Link("ttyACM0", pty.SlavePath());
  // This process has the slave open too, and is never its own other holder.
  EXPECT_TRUE(FindOtherHolders(folder.Entry("ttyACM0")).empty());

  const HoldingProcess holder(pty.SlavePath(), false);
  ASSERT_TRUE(holder.Holding());
  const std::vector<PortHolder> holders = FindOtherHolders(folder.Entry("ttyACM0"));
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(DescribeHolders(holders), holder.Named());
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
  PosixSerialPort port{folder.Path()};
  ScriptedConsole console;
  SerialLink link{port, console};
};

TEST(PortHolders, ASharedPortIsNamedOnStandardErrorAndTheLinkStillComesUp) {
  LinkToPty com1("ttyACM0");
  const HoldingProcess holder(com1.pty.SlavePath(), false);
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
  const HoldingProcess holder(com1.pty.SlavePath(), true);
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
